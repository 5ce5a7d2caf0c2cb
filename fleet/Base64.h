#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::fleet {

// Standard base64 with padding, as key files, signatures and bundles carry their bytes.
std::string Base64(const std::uint8_t* data, std::size_t size);
inline std::string Base64(std::string_view bytes) {
  return Base64(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}
// The bytes of text in that form, padding required; nullopt for anything else (a stray
// character, a missing pad, bits left over), so one file has exactly one reading.
std::optional<std::vector<std::uint8_t>> FromBase64(std::string_view text);

}  // namespace kiv::fleet
