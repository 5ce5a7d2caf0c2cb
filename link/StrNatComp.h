#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// Natural order: "COM2" before "COM10". -1 when a comes first, 0 when equal, +1 when b comes first.
// Characters are 16-bit; white space (codes 1 to 32) is skipped before a character, digit runs
// compare as numbers, runs with a leading zero like decimal fractions.
int NaturalCompare(std::u16string_view a, std::u16string_view b, bool caseSensitive);
// The same for UTF-8 text (port names as the system gives them).
int NaturalCompare(std::string_view a, std::string_view b, bool caseSensitive);

// A name with its natural-order key, made once: a sort by these converts each name once rather
// than both names at every comparison. The name must outlive it.
struct TNaturalKey {
  explicit TNaturalKey(std::string_view name);
  std::string_view Name;
  std::u16string Key;
};
// Natural order, letter case aside (COM2 before COM10, /dev/ttyACM2 before /dev/ttyACM10); a
// strict order, so names that differ in case alone keep one place each, in the order of their
// bytes.
bool NaturalBefore(const TNaturalKey& a, const TNaturalKey& b);

// Re-sorts port names in natural order, letter case ignored.
void SortPortList(std::vector<std::string>& items);

// The selection rule after the port list was filled: the first item equal to wanted, letter case
// ignored; else item 0; -1 for an empty list.
int SelectAfterFill(const std::vector<std::string>& items, std::string_view wanted);

std::u16string Utf8ToUtf16(std::string_view s);

}  // namespace kiv
