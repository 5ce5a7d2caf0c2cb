#include "TestFirmware.h"

#include "Protocol.h"

namespace kiv::sim {

namespace {

constexpr std::uint16_t HealthyHighVoltage = 1265;
constexpr std::uint16_t Regulator = 330;  // the programmer's own 3.3 V rail
constexpr std::uint16_t FloatingLow = 4;  // what a released or driven-low line reads
constexpr std::uint16_t DriverDrop = 2;   // a driven-high line reads a little below its rail
constexpr std::uint16_t Reference = 250;  // channel 7: the converter's reference

constexpr int SupplyChannel = 0;
constexpr int ReferenceChannel = 7;

// The drive word: bit 15 starts a measurement, bit 14 is the level, the rest selects the path.
constexpr std::uint16_t Measuring = 0x8000;
constexpr std::uint16_t LevelBit = 0x4000;
constexpr std::uint16_t SelectBits = 0x3FFF;
// The high-voltage pump is charged by these two drive words, in this order.
constexpr std::uint16_t PumpStep1 = 0x2000;
constexpr std::uint16_t PumpStep2 = 0x3000;

constexpr std::size_t SerialLength = 16;

// One driver path of a line: which selection bits switch it on and which rail drives it.
struct TDriver {
  const char* Line;
  int Channel;
  int Path;
  std::uint16_t Select;
  bool FromRegulator;  // else from the target supply
  bool ActiveLow;      // RESET's driver pulls low when the level bit is set
};

constexpr TDriver Drivers[] = {
    {"MISO", 5, 1, 0x0020, true, false},  {"MISO", 5, 2, 0x0100, true, false},
    {"SCK", 4, 1, 0x0808, false, false},  {"SCK", 4, 2, 0x0880, false, false},
    {"RESET", 3, 1, 0x0040, false, true}, {"OSC", 2, 1, 0x0804, false, false},
    {"MOSI", 1, 1, 0x0810, false, false}, {"MOSI", 1, 2, 0x0A00, false, false},
    {"UPDI", 6, 1, 0x0002, true, false},  {"UPDI", 6, 2, 0x0401, false, false},
};

std::vector<std::uint8_t> Word(std::uint16_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}

std::uint16_t WordAt(const std::vector<std::uint8_t>& data, std::size_t at) {
  return static_cast<std::uint16_t>(data[at] | data[at + 1] << 8);
}

}  // namespace

TReply TTestFirmware::Command(std::uint8_t command, const std::vector<std::uint8_t>& data) {
  switch (command) {
    case TestCmd::Identify:
      return {Status::Ok, Identification()};
    case TestCmd::SetLeds:
      if (data.size() != 4) return {Status::WrongParameterCount, {}};
      Leds = {WordAt(data, 0), WordAt(data, 2)};
      LedHistory.push_back(Leds);
      return {};
    case TestCmd::SelectChannel:
      if (data.size() != 1) return {Status::WrongParameterCount, {}};
      if (data[0] > ReferenceChannel) return {Status::ValueRange, {}};
      Channel = data[0];
      return {};
    case TestCmd::Measure:
      return {Status::Ok, Word(Measure(Channel))};
    case TestCmd::Drive:
      if (data.size() != 2) return {Status::WrongParameterCount, {}};
      DriveWord = WordAt(data, 0);
      DriveHistory.push_back(DriveWord);
      HighVoltageSteps = DriveWord == PumpStep1                            ? 1
                         : DriveWord == PumpStep2 && HighVoltageSteps >= 1 ? 2
                                                                           : 0;
      return {};
    case TestCmd::ReadHighVoltage:
      return {Status::Ok,
              Word(HighVoltageSteps == 2 ? Config.HighVoltage.value_or(HealthyHighVoltage) : 0)};
    default:
      return {Status::UnknownCommand, {}};
  }
}

// Version, a zero byte, the system code and the serial number in 16 bytes; a configured length
// cuts it short or pads it.
std::vector<std::uint8_t> TTestFirmware::Identification() const {
  std::vector<std::uint8_t> id{Config.TestVersion, 0};
  const auto sc = Word(Config.SysCode);
  id.insert(id.end(), sc.begin(), sc.end());
  for (std::size_t i = 0; i < SerialLength; ++i)
    id.push_back(i < Config.Serial.size() ? static_cast<std::uint8_t>(Config.Serial[i]) : 0);
  if (Config.IdentLength) id.resize(static_cast<std::size_t>(*Config.IdentLength), 0x5A);
  return id;
}

std::uint16_t TTestFirmware::Measure(int channel) const {
  if (channel == SupplyChannel) return Config.Vcc.value_or(Supply());
  if (channel == ReferenceChannel) return Reference;
  const bool measuring = DriveWord & Measuring;
  const bool levelBit = DriveWord & LevelBit;
  const std::uint16_t select = DriveWord & SelectBits;
  for (const TDriver& d : Drivers) {
    if (d.Channel != channel || !measuring || select != d.Select) continue;
    const std::uint16_t rail = d.FromRegulator ? Regulator : Supply();
    const bool high = levelBit != d.ActiveLow;
    std::uint16_t v = high ? static_cast<std::uint16_t>(rail - DriverDrop) : FloatingLow;
    if (auto it = Config.LineFaults.find(d.Line); it != Config.LineFaults.end()) {
      const TLineFault& f = it->second;
      if (f.Kind == TLineFault::StuckLow) v = FloatingLow;
      if (f.Kind == TLineFault::StuckHigh) v = static_cast<std::uint16_t>(rail - DriverDrop);
      if (f.Kind == TLineFault::Value && (f.Path == 0 || f.Path == d.Path) &&
          (f.Reading < 0 || f.Reading == static_cast<int>(high)))
        v = f.Centivolts;
    }
    return v;
  }
  return FloatingLow;
}

}  // namespace kiv::sim
