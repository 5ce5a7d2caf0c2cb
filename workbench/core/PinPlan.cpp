#include "PinPlan.h"

#include "Workbench.h"

namespace kiv::Plan {

// RESET is driven inverted and not released; MOSI's second path is released with 0x0200.
const std::vector<TLine>& Lines() {
  static const std::vector<TLine> lines{
      {.Pin = 9,
       .Channel = 5,
       .Stage = TMeasuring::Line,
       .Paths = {{0x8020, 0xC020, 0x4020, TLevel::Fixed}, {0x8100, 0xC100, 0x4100, TLevel::Fixed}},
       .NeedsSupply = true},
      {.Pin = 7,
       .Channel = 4,
       .Stage = TMeasuring::Line,
       .Paths = {{0x8808, 0xC808, 0x4008, TLevel::Supply},
                 {0x8880, 0xC880, 0x4080, TLevel::Supply}}},
      {.Pin = 5,
       .Channel = 3,
       .Stage = TMeasuring::Line,
       .Paths = {{0xC040, 0x8040, std::nullopt, TLevel::Reset}}},
      {.Pin = 3,
       .Channel = 2,
       .Stage = TMeasuring::Line,
       .Paths = {{0x8804, 0xC804, 0x4004, TLevel::Supply}}},
      {.Pin = 1,
       .Channel = 1,
       .Stage = TMeasuring::Line,
       .Paths = {{0x8810, 0xC810, 0x4010, TLevel::Supply},
                 {0x8A00, 0xCA00, 0x0200, TLevel::Supply}}},
      {.Pin = 4,
       .Channel = 6,
       .Stage = TMeasuring::UpdiLine,
       .Paths = {{0x8002, 0xC002, 0x4002, TLevel::Fixed}, {0x8401, 0xC401, 0x4001, TLevel::Supply}},
       .HighVoltageStage = true},
  };
  return lines;
}

TLimits LowWindow(const TLimitTable& limits, int supply) {
  return {0, limits.Supply(supply).LowMax};
}

// Bounds are signed, so a tolerance above the level cannot wrap.
TLimits HighWindow(TLevel level, const TLimitTable& limits, int supply) {
  const TSupplyLimits& s = limits.Supply(supply);
  const int centre = level == TLevel::Fixed ? limits.FixedLevel : s.Voltage;
  const int margin = level == TLevel::Reset ? limits.ResetMargin : 0;
  return {centre - s.Tolerance - margin, centre + s.Tolerance};
}

TLimits SupplyWindow(const TLimitTable& limits, int supply) {
  const TSupplyLimits& s = limits.Supply(supply);
  return {s.Voltage - s.Tolerance, s.Voltage + s.Tolerance};
}

TLimits HighVoltageWindow(const TLimitTable& limits) {
  return limits.HighVoltage;
}

}  // namespace kiv::Plan
