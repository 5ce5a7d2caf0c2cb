#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Framing.h"

namespace kiv::sim {

// How a driven line misbehaves.
struct TLineFault {
  enum TKind { StuckLow, StuckHigh, Value };
  TKind Kind = StuckLow;
  int Path = 0;  // for Value: 1 or 2 (0: every path)
  std::uint16_t Centivolts = 0;
  int Reading = -1;  // for Value: 0 the low reading, 1 the high one, -1 both
};

// The programmer a test or a user asks for: its settings and its faults (see Switches.h).
struct TConfig {
  bool Supply5V = false;  // position of the programmer's supply switch
  std::optional<std::uint16_t> Vcc;
  std::optional<std::uint16_t> HighVoltage;
  std::uint16_t SysCode = 0x4580;
  std::uint8_t TestVersion = 23;
  std::string Serial = "KP-000123";
  std::optional<int> IdentLength;                // answer length of 0xA0 (20 normally)
  std::map<std::string, TLineFault> LineFaults;  // by line name: MISO, SCK, RESET, OSC, MOSI, UPDI
  std::vector<TLinkFault> LinkFaults;

  // Boot loader.
  std::uint8_t FlashVersion = 46;     // version of the image in flash at the start
  std::optional<int> BootInfoLength;  // answer length of 0xF2 (48 normally)
  std::uint32_t ChallengeSeed = 0x1234567;
};

// A command's answer before the link shapes it into a frame.
struct TReply {
  std::uint8_t Status = 0;
  std::vector<std::uint8_t> Data;
};

}  // namespace kiv::sim
