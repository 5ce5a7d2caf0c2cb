#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "Clock.h"
#include "ComIo.h"
#include "RunView.h"

namespace kiv {

// Answer of the identification command 0xA0: 20 bytes, packed, little-endian.
struct TIdent {
  std::uint8_t Version = 0;
  std::uint8_t Dummy = 0;
  std::uint16_t SysCode = 0;
  std::array<std::uint8_t, 16> Serial{};
};

// The main window's logic without its widgets: supply choice, display reset and the two runs.
// The window, the command line and the tests drive this very class through their TRunView.
class TWorkbench {
 public:
  TWorkbench(TRunView& view, TComIo& io, TClock& clock);

  // Supply values for an item index of the power box (-1: none selected).
  void SupplyChoice(int powerIndex);
  // Resets the display: pin names, images hidden, controls enabled, "---", empty status, pump.
  void NoConnect();

  // The runs. Each handles its own failures; neither starts while a run is under way.
  void RunTest();
  void RunUpdate();
  bool Busy() const { return Running; }

  std::uint16_t Voltage = 330;
  std::uint16_t Tolerance = 20;
  std::string ProgTitle;
  TIdent Ident{};

 private:
  TRunView& View;
  TComIo& Io;
  TClock& Clock;
  bool Running = false;
};

}  // namespace kiv
