#include "CentralFacts.h"

#include <array>
#include <utility>

namespace kiv::results {

namespace {

constexpr std::array<std::pair<TAuditKind, std::string_view>, 7> KindWords = {{
    {TAuditKind::Published, "published"},
    {TAuditKind::Promoted, "promoted"},
    {TAuditKind::Applied, "applied"},
    {TAuditKind::Refused, "refused"},
    {TAuditKind::KeyAdded, "key-added"},
    {TAuditKind::KeyRemoved, "key-removed"},
    {TAuditKind::Control, "control"},
}};

}  // namespace

std::string_view AuditKindWord(TAuditKind kind) {
  for (const auto& [k, word] : KindWords)
    if (k == kind) return word;
  return "control";
}

std::optional<TAuditKind> AuditKindNamed(std::string_view word) {
  for (const auto& [k, w] : KindWords)
    if (w == word) return k;
  return std::nullopt;
}

std::string AuditKindWords() {
  std::string words;
  for (const auto& [k, w] : KindWords)
    words += (words.empty() ? "" : ", ") + std::string(w);
  return words;
}

}  // namespace kiv::results
