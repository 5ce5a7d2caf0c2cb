#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Limits.h"
#include "Outcome.h"
#include "RunEvents.h"

namespace kiv {

// What the test run measures, line by line, and the windows it judges the readings against.
// Every special case of a line is a field here, so the run itself treats all lines alike.
namespace Plan {

inline constexpr std::uint8_t SupplyChannel = 0;  // VCC on pin 2; GND on pin 10 rides along
inline constexpr std::uint8_t ClosingChannel = 7;
inline constexpr std::uint16_t MeasureBit = 0x8000;
inline constexpr std::uint16_t LevelBit = 0x4000;
inline constexpr std::uint16_t Released = 0x0000;
// The high-voltage pump: two steps, then the reading.
inline constexpr std::uint16_t PumpSteps[] = {0x2000, 0x3000};

// The level a path's driven reading must reach.
enum class TLevel {
  Fixed,   // 3.3 V whatever the supply choice
  Supply,  // the chosen supply
  Reset,   // the chosen supply, with a window reaching 0.2 V lower
};

// One path of a line: the word that leaves it low, the word that drives it, and the word that
// releases it afterwards (none: the line stays as it is).
struct TPath {
  std::uint16_t Low;
  std::uint16_t High;
  std::optional<std::uint16_t> Release;
  TLevel Level;
};

struct TLine {
  int Pin;
  std::uint8_t Channel;
  TMeasuring Stage;  // what its measuring is told as
  std::vector<TPath> Paths;
  // Shown as "no test" (and never judged) when the supply failed: its readings need the supply.
  bool NeedsSupply = false;
  // Judged finally by the high-voltage stage that follows the lines; no pause after it either.
  bool HighVoltageStage = false;
};

// The driven lines in the order they are measured.
const std::vector<TLine>& Lines();

// The window of the reading with the line left low, and of the reading with it driven, for the
// supply item chosen; the supply's own window; the pumped high voltage's.
TLimits LowWindow(const TLimitTable& limits, int supply);
TLimits HighWindow(TLevel level, const TLimitTable& limits, int supply);
TLimits SupplyWindow(const TLimitTable& limits, int supply);
TLimits HighVoltageWindow(const TLimitTable& limits);

// A reading named by what was driven for it, as a technician says it: "MOSI driven high, path 2",
// "VCC supply", "UPDI high voltage"; a reading the plan does not know keeps its drive word.
std::string ReadingName(int command, int pin, std::uint16_t driveWord);

}  // namespace Plan
}  // namespace kiv
