#include "RunOptions.h"

namespace kiv {

const char* TSupply::Text() const {
  return SupplyTexts[Index == 0 ? 0 : 1];
}

TSupply SupplyFor(int index, const TLimitTable& limits) {
  const TSupplyLimits& s = limits.Supply(index);
  return {index == 0 ? 0 : 1, s.Voltage, s.Tolerance};
}

}  // namespace kiv
