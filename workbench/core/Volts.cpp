#include "Volts.h"

namespace kiv {

std::string FormatVolts(std::uint16_t centivolts) {
  const unsigned tenths = (centivolts + 5u) / 10u;
  return std::to_string(tenths / 10u) + "." + std::to_string(tenths % 10u);
}

}  // namespace kiv
