#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv {

// The SHA-256 of bytes as 64 lower-case hex digits. It names a limits file or a firmware image
// beyond doubt, in the store and on the screen. The digest comes from the platform's own
// cryptographic library, one file per platform.
std::string Sha256Hex(const std::uint8_t* data, std::size_t size);
inline std::string Sha256Hex(std::string_view text) {
  return Sha256Hex(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Whether text is a SHA-256 as a person would paste it: 64 hex digits, either case.
inline bool IsSha256Hex(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == text.npos;
}

}  // namespace kiv
