#pragma once

#include <cstdint>
#include <vector>

namespace kiv {

// The bytes of the firmware image built into this program.
std::vector<std::uint8_t> CarriedImageBytes();

}  // namespace kiv
