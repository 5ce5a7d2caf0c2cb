#include "Workbench.h"

namespace kiv {

TWorkbench::TWorkbench(TRunView& view, TComIo& io, TClock& clock)
    : View(view), Io(io), Clock(clock) {}

void TWorkbench::SupplyChoice(int powerIndex) {
  if (powerIndex == 0) {
    Voltage = 330;
    Tolerance = 20;
  } else {
    Voltage = 500;
    Tolerance = 50;
  }
}

void TWorkbench::NoConnect() {}
void TWorkbench::RunTest() {}
void TWorkbench::RunUpdate() {}

}  // namespace kiv
