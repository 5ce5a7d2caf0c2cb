#pragma once

#include <cstdint>
#include <string>

namespace kiv {

// A voltage in centivolts as volts with one decimal and a point, whatever the user's regional
// settings say: 330 is "3.3". Halves round up (335 is "3.4"), in integers, so that a value never
// flips with the binary representation of a fraction.
std::string FormatVolts(std::uint16_t centivolts);

}  // namespace kiv
