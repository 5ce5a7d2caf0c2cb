#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kiv {

// Centivolts in volts with one decimal and a point, halves rounded up: 335 -> "3.4", 334 -> "3.3".
std::string FormatVolts(std::uint16_t centivolts);

// A firmware version byte as "v<div 10>.<mod 10>": 47 -> "v4.7", 255 -> "v25.5".
std::string VersionText(std::uint8_t version);

// A 16-byte character field up to its first zero byte, each byte a Windows-1252 character,
// returned as UTF-8.
std::string Text16(const std::array<std::uint8_t, 16>& field);

}  // namespace kiv
