#pragma once

#include <optional>
#include <string>
#include <string_view>

// What the keys' files need from the operating system, one file per platform. Names are UTF-8.
namespace kiv::fleet {

// Why a file of trusted keys could be changed by another user: anyone but its owner may write
// it, or its owner is neither this user nor root. nullopt when only its owner can change it, or
// when the file is not there (its reader says so).
std::optional<std::string> OthersMayChange(const std::string& path);

// Why a secret key file could be read by another user (its group or everyone may read it).
std::optional<std::string> OthersMayRead(const std::string& path);

// Writes a new file that only this user may read and write (mode 0600); an existing file is
// left as it is and refused. nullopt when written, else the reason.
std::optional<std::string> WritePrivateFile(const std::string& path, std::string_view text);

// Writes a new file anyone may read; an existing file is refused.
std::optional<std::string> WriteNewFile(const std::string& path, std::string_view text);

}  // namespace kiv::fleet
