#include "PinPlan.h"

#include <cstdio>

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

std::string ReadingName(int command, int pin, std::uint16_t driveWord) {
  const std::string line = *PinOf(pin).Line ? PinOf(pin).Line : "pin " + std::to_string(pin);
  if (command == 0xA5) return line + " high voltage";
  // Nothing driven: the supply itself on VCC, the line at rest elsewhere.
  if (driveWord == Released) return line + (line == "VCC" ? " supply" : " at rest");
  for (const TLine& l : Lines()) {
    if (l.Pin != pin) continue;
    for (std::size_t i = 0; i < l.Paths.size(); ++i) {
      const TPath& p = l.Paths[i];
      if (driveWord != p.Low && driveWord != p.High) continue;
      return line + (driveWord == p.High ? " driven high" : " driven low") +
             (l.Paths.size() > 1 ? ", path " + std::to_string(i + 1) : "");
    }
  }
  char word[8];
  std::snprintf(word, sizeof word, "%04X", driveWord);
  return line + " drive 0x" + word;
}

}  // namespace kiv::Plan
