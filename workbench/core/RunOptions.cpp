#include "RunOptions.h"

namespace kiv {

const char* TSupply::Text() const {
  return SupplyTexts[Index == 0 ? 0 : 1];
}

TSupply SupplyFor(int index) {
  if (index == 0) return {0, 330, 20};
  return {1, 500, 50};
}

}  // namespace kiv
