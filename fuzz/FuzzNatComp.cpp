// Natural order of port names, on two strings and on a list cut from the input.
//
// Input layout: byte 0 is the length of the first string (cut to what is there), the rest after
// it the second. Both byte strings also serve as UTF-16 (two bytes a character, low byte first).
// The list is the whole input after byte 0, split at line feeds.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzTargets.h"
#include "StrNatComp.h"

namespace kiv::fuzz {

namespace {

std::u16string Utf16Of(std::string_view bytes) {
  std::u16string s;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    s.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                      static_cast<unsigned char>(bytes[i + 1]) << 8));
  return s;
}

// The properties a sort relies on: a result of -1, 0 or +1, the same answer for a string and
// itself, the reverse answer for the reversed pair; and what is equal with letter case heeded
// stays equal without.
template <class TString>
void CheckPair(const TString& a, const TString& b) {
  int equalWithCase = 1;
  for (const bool caseSensitive : {true, false}) {
    const int ab = NaturalCompare(a, b, caseSensitive);
    const int ba = NaturalCompare(b, a, caseSensitive);
    KIV_FUZZ_CHECK(ab >= -1 && ab <= 1);
    KIV_FUZZ_CHECK(ab == -ba);
    KIV_FUZZ_CHECK(NaturalCompare(a, a, caseSensitive) == 0);
    KIV_FUZZ_CHECK(NaturalCompare(b, b, caseSensitive) == 0);
    if (caseSensitive)
      equalWithCase = ab;
    else if (equalWithCase == 0)
      KIV_FUZZ_CHECK(ab == 0);
  }
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> items;
  while (!text.empty() && items.size() < 64) {
    const auto nl = text.find('\n');
    items.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return items;
}

}  // namespace

int FuzzNatComp(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view a = rest.substr(0, data[0]), b = rest.substr(a.size());

  CheckPair(a, b);
  CheckPair(std::u16string_view(Utf16Of(a)), std::u16string_view(Utf16Of(b)));

  std::vector<std::string> items = Lines(rest);
  std::vector<std::string> sorted = items;
  SortPortList(sorted);
  // A permutation of what went in, and no neighbours in the wrong order.
  KIV_FUZZ_CHECK(std::is_permutation(items.begin(), items.end(), sorted.begin(), sorted.end()));
  for (std::size_t k = 1; k < sorted.size(); ++k)
    KIV_FUZZ_CHECK(NaturalCompare(sorted[k - 1], sorted[k], false) <= 0);

  // The wanted name is the first string; an item equal to it byte for byte is found no later
  // than where it stands.
  for (const auto* list : {&items, &sorted}) {
    const int k = SelectAfterFill(*list, a);
    KIV_FUZZ_CHECK(list->empty() ? k == -1 : k >= 0 && k < static_cast<int>(list->size()));
    const auto same = std::find(list->begin(), list->end(), a);
    if (same != list->end()) KIV_FUZZ_CHECK(k <= same - list->begin());
  }
  return 0;
}

}  // namespace kiv::fuzz
