#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace kiv {

// Reads a firmware image from a file (UTF-8 name) and checks it whole (CheckImage): the bytes, or
// "FILE: why it cannot be written". sha256: 64 hex digits the file must hash to, or empty.
std::variant<std::vector<std::uint8_t>, std::string> LoadImageFile(const std::string& path,
                                                                   const std::string& sha256);

}  // namespace kiv
