#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Outcome.h"

namespace kiv {

// What the pin self-test judges its readings against, as a line engineer tunes it. All values are
// centivolts. The built-in table holds the values the workbench has always judged by; a limits
// file replaces it as a whole.
struct TSupplyLimits {
  std::uint16_t Voltage = 0;    // the target supply expected on pin 2
  std::uint16_t Tolerance = 0;  // VCC's window and the driven lines' windows: level +- this
  std::uint16_t LowMax = 0;     // a line left low reads at most this
  bool operator==(const TSupplyLimits&) const = default;
};

struct TLimitTable {
  TLimitsId Id;
  // By the supply box's item: 0 for "3,3 V", 1 for "5 V (USB)".
  std::array<TSupplyLimits, 2> Supplies{};
  std::uint16_t FixedLevel = 0;   // MISO and UPDI's first path: this level whatever the supply
  std::uint16_t ResetMargin = 0;  // RESET's window reaches this much lower than the others
  TLimits HighVoltage;            // UPDI's pumped high voltage

  // The supply item's limits; any item but the first is the USB supply, as the window takes it.
  const TSupplyLimits& Supply(int index) const { return Supplies[index == 0 ? 0 : 1]; }
  // The same values, whatever the file was called.
  bool SameValues(const TLimitTable& other) const;
};

// What the converter can measure: a window reaching beyond it could never pass, or never fail.
namespace Measurable {
inline constexpr TLimits Line{0, 660};          // the signal lines and VCC
inline constexpr TLimits HighVoltage{0, 1650};  // UPDI's high-voltage channel
}  // namespace Measurable

// The table the workbench judges by when no file is given.
const TLimitTable& BuiltInLimits();

// A table in the file form ParseLimits reads, with a comment for each value: the built-in table's
// text is the sample that ships with the program.
std::string LimitsText(const TLimitTable& table);

}  // namespace kiv
