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

// Re-sorts port names in natural order, letter case ignored.
void SortPortList(std::vector<std::string>& items);

// The selection rule after the port list was filled: the first item equal to wanted, letter case
// ignored; else item 0; -1 for an empty list.
int SelectAfterFill(const std::vector<std::string>& items, std::string_view wanted);

std::u16string Utf8ToUtf16(std::string_view s);

}  // namespace kiv
