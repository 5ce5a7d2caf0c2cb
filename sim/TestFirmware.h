#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "Config.h"

namespace kiv::sim {

// The programmer's test firmware: identification, LEDs, and the measurement of its own
// connector through a small model of the circuit. Every line has one or two driver paths, each
// switched on by its selection bits in the drive word and fed from the programmer's 3.3 V
// regulator or from the target supply that the supply switch selects.
class TTestFirmware {
 public:
  // config is read at every command, so a test may change it between requests.
  explicit TTestFirmware(const TConfig& config) : Config(config) {}

  TReply Command(std::uint8_t command, const std::vector<std::uint8_t>& data);

  // What the host made of the programmer, for tests.
  std::uint16_t DriveWord = 0;
  std::array<std::uint16_t, 2> Leds{};
  std::vector<std::array<std::uint16_t, 2>> LedHistory;
  std::vector<std::uint16_t> DriveHistory;

 private:
  std::vector<std::uint8_t> Identification() const;
  std::uint16_t Measure(int channel) const;
  std::uint16_t Supply() const { return Config.Supply5V ? 500 : 330; }

  const TConfig& Config;
  int Channel = 0;
  int HighVoltageSteps = 0;
};

}  // namespace kiv::sim
