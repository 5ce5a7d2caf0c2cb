#include "PortHint.h"

#include <charconv>

namespace kiv {

std::optional<TPortFailure> ParsePortFailure(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  if (const auto nl = text.rfind('\n'); nl != std::string_view::npos) text.remove_prefix(nl + 1);
  constexpr std::string_view Marker = " (Error: ";
  const auto at = text.rfind(Marker);
  if (at == std::string_view::npos || text.back() != ')') return std::nullopt;
  const std::string_view number =
      text.substr(at + Marker.size(), text.size() - 1 - at - Marker.size());
  int code = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), code);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return TPortFailure{std::string(text.substr(0, at)), code};
}

}  // namespace kiv
