#pragma once

// The parts of minisign's file forms that the signing side and the form side share; the fleet
// library's own.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Minisign.h"

namespace kiv::fleet::form {

inline constexpr std::string_view CommentPrefix = "untrusted comment: ";
inline constexpr std::string_view TrustedPrefix = "trusted comment: ";

// A secret key file as it stands, before any decryption.
struct TSecretKeyFile {
  bool Encrypted = false;
  std::array<std::uint8_t, 32> Salt{};
  std::uint64_t Ops = 0, Memory = 0;
  std::array<std::uint8_t, 104> Sealed{};  // key id, secret key, checksum; XORed when encrypted
};
TOr<TSecretKeyFile> ReadSecretKeyFile(std::string_view text);
std::string SecretKeyFileText(const TSecretKeyFile& file);

// The lines of a small text, without their ends ("\n" or "\r\n"); a text with more lines than
// most, or a line longer than longest, is refused.
TOr<std::vector<std::string_view>> Lines(std::string_view text, std::size_t most,
                                         std::size_t longest);

}  // namespace kiv::fleet::form
