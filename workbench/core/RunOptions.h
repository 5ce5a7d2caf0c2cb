#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Limits.h"
#include "Outcome.h"

namespace kiv {

// The target supply a test run expects on pin 2, with the tolerance its window allows.
struct TSupply {
  int Index = 0;  // the item of the supply box: 0 for 3.3 V, 1 for 5 V (USB)
  std::uint16_t Voltage = 330;
  std::uint16_t Tolerance = 20;
  const char* Text() const;  // the supply box's text of the item: "3,3 V" or "5 V (USB)"
};

// The supply of an item of the supply box as a limits table has it; any item but the first (none
// chosen included) is the USB supply, as the window has always taken it.
TSupply SupplyFor(int index, const TLimitTable& limits = BuiltInLimits());
// The supply box's items, in order.
inline constexpr const char* SupplyTexts[] = {"3,3 V", "5 V (USB)"};

// Everything a run takes from whoever starts it. The window asks its left Shift key at the moment
// the update compares the versions; the command line and the station answer from their options.
struct TRunOptions {
  TSupply Supply;
  // Whether the firmware is written even when the programmer runs the carried version already.
  std::function<bool()> Force;
  // What the test judges its readings against; the supply's voltage and tolerance come from here.
  TLimitTable Limits = BuiltInLimits();
  // A programmer whose firmware is newer than the image is left as it is (verdict NewerKept)
  // rather than written back to the image's older version.
  bool NoDowngrade = false;
  // Stamped on the run's outcome as it starts.
  TRunIdentity Identity = {};
  std::optional<TBundleId> Bundle = {};
};

}  // namespace kiv
