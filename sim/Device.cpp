#include "Device.h"

#include <algorithm>
#include <cstdlib>

#include "Crypt.h"
#include "Image.h"
#include "Records.h"

namespace kiv::sim {

namespace {

// The device's view of the frame.
constexpr std::uint8_t Esc = 0x1B;
constexpr std::uint8_t Sep = 0x0E;
constexpr std::size_t MaxData = 268;

constexpr std::uint32_t TestRate = 1197440;
constexpr std::uint32_t BootRate = 1066368;

// Refusals of the device.
constexpr std::uint8_t UnknownCommand = 192;
constexpr std::uint8_t WrongParameterCount = 194;
constexpr std::uint8_t CryptError = 195;
constexpr std::uint8_t ValueRange = 196;

constexpr std::uint16_t HealthyHighVoltage = 1265;
constexpr std::uint16_t Regulator = 330;  // the programmer's own 3.3 V rail
constexpr std::uint16_t FloatingLow = 4;  // what a released or driven-low line reads
constexpr std::uint16_t DriverDrop = 2;   // a driven-high line reads a little below its rail
constexpr std::uint16_t Reference = 250;  // channel 7: the converter's reference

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

std::vector<std::uint8_t> Frame(std::uint8_t seq, std::uint8_t status,
                                const std::vector<std::uint8_t>& data, std::size_t announced) {
  std::vector<std::uint8_t> f;
  f.reserve(data.size() + 7);
  for (std::uint8_t b : {Esc, seq, static_cast<std::uint8_t>(announced),
                         static_cast<std::uint8_t>(announced >> 8), status, Sep})
    f.push_back(b);
  for (std::uint8_t b : data)
    f.push_back(b);
  std::uint8_t x = 0;
  for (std::uint8_t b : f)
    x ^= b;
  f.push_back(x);
  return f;
}

std::vector<std::uint8_t> Word(std::uint16_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}

}  // namespace

TProgrammer::TProgrammer(TConfig config)
    : Config(std::move(config)), Flash(FlashSize, 0xFF), Random(Config.ChallengeSeed | 1) {
  // The boot loader's own code, then an application image of the configured version.
  for (std::size_t i = 0; i < ImageFormat::FlashOffset; ++i)
    Flash[i] = static_cast<std::uint8_t>(i * 7 + 3);
  TImageRecipe recipe;
  recipe.Seed = 0x53494D31;
  recipe.Record.SysId = 0x00045800;
  recipe.Record.Version = Config.FlashVersion;
  recipe.Record.FileSize = static_cast<std::uint32_t>(ImageFormat::FlashOffset + recipe.Length);
  recipe.Record.SysCode = 0x4580;
  const std::string info = "KIV-PROG FW " + std::to_string(Config.FlashVersion / 10) + "." +
                           std::to_string(Config.FlashVersion % 10);
  std::copy_n(info.begin(), std::min<std::size_t>(info.size(), 16), recipe.Record.ProgInfo.begin());
  const auto image = BuildImage(recipe);
  std::copy(image.begin(), image.end(), Flash.begin() + ImageFormat::FlashOffset);
}

void TProgrammer::Event(const char* what, std::uint32_t value, std::int64_t now) {
  Journal.push_back({now, what, value, 0, {}});
}

void TProgrammer::Opened(std::uint32_t baud, std::int64_t now) {
  Event("open", baud, now);
  Rate = baud;
  BreakSeen = RtsOn = DtrOn = false;
  CurrentMode = TMode::Off;
  Pending.clear();
}

void TProgrammer::Closed(std::int64_t now) {
  Event("close", 0, now);
  RtsOn = DtrOn = false;
}

// A break at the boot loader's rate starts the boot loader; RTS and DTR at the test rate start
// the test firmware. Anything else leaves the programmer deaf.
void TProgrammer::Break(bool on, std::int64_t now) {
  Event("break", on, now);
  if (on) BreakSeen = true;
  if (!on && BreakSeen && Rate == BootRate) CurrentMode = TMode::BootLoader;
}

void TProgrammer::Rts(bool on, std::int64_t now) {
  Event("rts", on, now);
  RtsOn = on;
  if (RtsOn && DtrOn && Rate == TestRate) CurrentMode = TMode::TestFirmware;
}

void TProgrammer::Dtr(bool on, std::int64_t now) {
  Event("dtr", on, now);
  DtrOn = on;
  if (RtsOn && DtrOn && Rate == TestRate) CurrentMode = TMode::TestFirmware;
}

void TProgrammer::Discarded(std::int64_t now) {
  Event("discard", 0, now);
}

void TProgrammer::ModeFromRate(std::uint32_t baud) {
  Rate = baud;
  CurrentMode = baud == TestRate   ? TMode::TestFirmware
                : baud == BootRate ? TMode::BootLoader
                                   : TMode::Off;
}

std::vector<TAnswerBytes> TProgrammer::Receive(const std::uint8_t* data, std::size_t count,
                                               std::int64_t now) {
  Pending.insert(Pending.end(), data, data + count);
  std::vector<TAnswerBytes> answers;
  for (;;) {
    // Hunt for a frame start; line noise before it is dropped.
    auto start = std::find(Pending.begin(), Pending.end(), Esc);
    Pending.erase(Pending.begin(), start);
    if (Pending.size() < 6) break;
    const std::size_t n = Pending[2] | Pending[3] << 8;
    if (n > MaxData || Pending[5] != Sep) {
      Journal.push_back({now, "bad frame", 0, Pending[1], {}});
      Pending.erase(Pending.begin());
      continue;
    }
    if (Pending.size() < n + 7) break;
    std::uint8_t x = 0;
    for (std::size_t i = 0; i < n + 6; ++i)
      x ^= Pending[i];
    const std::uint8_t seq = Pending[1], cmd = Pending[4];
    std::vector<std::uint8_t> body(Pending.begin() + 6, Pending.begin() + 6 + n);
    const bool good = x == Pending[n + 6];
    Pending.erase(Pending.begin(), Pending.begin() + n + 7);
    if (!good) {
      Journal.push_back({now, "bad frame", cmd, seq, body});
      continue;
    }
    Journal.push_back({now, "request", cmd, seq, body});
    if (auto a = Answer(seq, cmd, body)) answers.push_back(std::move(*a));
  }
  return answers;
}

std::optional<TAnswerBytes> TProgrammer::Answer(std::uint8_t seq, std::uint8_t cmd,
                                                const std::vector<std::uint8_t>& data) {
  if (CurrentMode == TMode::Off) return std::nullopt;
  const int nth = ++Seen[cmd];
  const TLinkFault* fault = nullptr;
  for (const TLinkFault& f : Config.LinkFaults)
    if (f.Command == cmd && (f.Occurrence == 0 || f.Occurrence == nth)) fault = &f;

  auto [status, body] =
      CurrentMode == TMode::TestFirmware ? TestCommand(cmd, data) : BootCommand(cmd, data);
  if (RestartPending) {
    // The answer goes out, then the programmer restarts into its application and goes deaf.
    RestartPending = false;
    ++Restarts;
    CurrentMode = TMode::Off;
    ExpectedKey.reset();
    Journal.push_back({Journal.empty() ? 0 : Journal.back().TimeMs, "restart", 0, 0, {}});
  }
  if (!fault) return TAnswerBytes{Frame(seq, status, body, body.size()), 0};

  TAnswerBytes a;
  switch (fault->Kind) {
    case TLinkFault::Silence:
      return std::nullopt;
    case TLinkFault::Unplug:
      UnplugRequested = true;
      return std::nullopt;
    case TLinkFault::Status:
      status = static_cast<std::uint8_t>(fault->Arg);
      break;
    case TLinkFault::WrongSequence:
      seq = static_cast<std::uint8_t>(seq + 1);
      break;
    case TLinkFault::Oversize:
      body.resize(static_cast<std::size_t>(std::max<int>(fault->Arg, MaxData + 1)), 0x5A);
      break;
    default:
      break;
  }
  a.Bytes = Frame(seq, status, body, body.size());
  switch (fault->Kind) {
    case TLinkFault::WrongFirst:
      a.Bytes[0] = 0x1C;
      break;
    case TLinkFault::StopAfter:
      a.Bytes.resize(std::min(a.Bytes.size(), static_cast<std::size_t>(std::max(0, fault->Arg))));
      break;
    case TLinkFault::WrongSeparator:
      a.Bytes[5] = 0x0F;
      break;
    case TLinkFault::WrongChecksum:
      a.Bytes.back() ^= 0xA5;
      break;
    case TLinkFault::Late:
      a.DelayMs = fault->Arg;
      break;
    default:
      break;
  }
  return a;
}

std::pair<std::uint8_t, std::vector<std::uint8_t>> TProgrammer::TestCommand(
    std::uint8_t cmd, const std::vector<std::uint8_t>& data) {
  switch (cmd) {
    case 0xA0: {
      std::vector<std::uint8_t> id{Config.TestVersion, 0};
      const auto sc = Word(Config.SysCode);
      id.insert(id.end(), sc.begin(), sc.end());
      for (std::size_t i = 0; i < 16; ++i)
        id.push_back(i < Config.Serial.size() ? static_cast<std::uint8_t>(Config.Serial[i]) : 0);
      if (Config.IdentLength) id.resize(static_cast<std::size_t>(*Config.IdentLength), 0x5A);
      return {0, id};
    }
    case 0xA1:
      if (data.size() != 4) return {WrongParameterCount, {}};
      Leds = {static_cast<std::uint16_t>(data[0] | data[1] << 8),
              static_cast<std::uint16_t>(data[2] | data[3] << 8)};
      LedHistory.push_back(Leds);
      return {0, {}};
    case 0xA2:
      if (data.size() != 1) return {WrongParameterCount, {}};
      if (data[0] > 7) return {ValueRange, {}};
      Channel = data[0];
      return {0, {}};
    case 0xA3:
      return {0, Word(Measure(Channel))};
    case 0xA4:
      if (data.size() != 2) return {WrongParameterCount, {}};
      DriveWord = static_cast<std::uint16_t>(data[0] | data[1] << 8);
      DriveHistory.push_back(DriveWord);
      // The high-voltage pump needs its two steps in order.
      HighVoltageSteps = DriveWord == 0x2000                            ? 1
                         : DriveWord == 0x3000 && HighVoltageSteps >= 1 ? 2
                                                                        : 0;
      return {0, {}};
    case 0xA5:
      return {0, Word(HighVoltageSteps == 2 ? Config.HighVoltage.value_or(HealthyHighVoltage) : 0)};
    default:
      return {UnknownCommand, {}};
  }
}

// The record of the application in flash, as the boot loader reports it: an image that does not
// check out against its own CRC (half written, say) reports version 0, so the next update writes
// it again.
std::vector<std::uint8_t> TProgrammer::SystemData() const {
  const std::uint8_t* app = Flash.data() + ImageFormat::FlashOffset;
  const std::size_t room = Flash.size() - ImageFormat::FlashOffset;
  TBiosInfo info = UnscrambleRecord(app, room);
  const std::uint32_t end = info.EndOffset();
  const bool valid = end >= ImageFormat::FlashOffset + ImageFormat::RecordEnd &&
                     end <= Flash.size() &&
                     ImageCrc(app, end - ImageFormat::FlashOffset) == info.FileCrc;
  if (!valid) info.Version = 0;
  const auto bytes = info.ToBytes();
  return {bytes.begin(), bytes.end()};
}

std::pair<std::uint8_t, std::vector<std::uint8_t>> TProgrammer::BootCommand(
    std::uint8_t cmd, const std::vector<std::uint8_t>& data) {
  switch (cmd) {
    case 0xF2: {
      TBootInfo boot;
      boot.SysId = 0x00045800;
      boot.Version = 12;
      boot.UpdateVers = 1;
      boot.SysCode = 0x4580;
      boot.BiosLoad = ImageFormat::FlashBase + ImageFormat::FlashOffset;
      const std::string date = "2024-05-17";
      std::copy(date.begin(), date.end(), boot.Date.begin());
      std::copy_n(Config.Serial.begin(), std::min<std::size_t>(Config.Serial.size(), 16),
                  boot.Snr.begin());
      const auto bytes = boot.ToBytes();
      std::vector<std::uint8_t> answer(bytes.begin(), bytes.end());
      if (Config.BootInfoLength)
        answer.resize(static_cast<std::size_t>(*Config.BootInfoLength), 0x5A);
      return {0, answer};
    }
    case 0xF3:
      return {0, SystemData()};
    case 0xF5: {
      std::array<std::uint8_t, 12> challenge;
      for (auto& b : challenge) {
        Random ^= Random << 13;
        Random ^= Random >> 17;
        Random ^= Random << 5;
        b = static_cast<std::uint8_t>(Random);
      }
      ExpectedKey = KeyWord(DeriveCrypt(challenge));
      return {0, {challenge.begin(), challenge.end()}};
    }
    case 0xF9: {
      if (data.size() != 6 + ImageFormat::BlockSize) return {WrongParameterCount, {}};
      const std::uint32_t address = Le::Get32(data.data());
      const std::uint16_t key = Le::Get16(data.data() + 4);
      if (!ExpectedKey || key != *ExpectedKey) return {CryptError, {}};
      const std::uint64_t off = static_cast<std::uint64_t>(address) - ImageFormat::FlashBase;
      if (address < ImageFormat::FlashBase + ImageFormat::FlashOffset ||
          off + ImageFormat::BlockSize > Flash.size() || off % ImageFormat::BlockSize != 0)
        return {ValueRange, {}};
      // Writing the application's first block erases the rest of it, as flash wants.
      if (off == ImageFormat::FlashOffset)
        std::fill(Flash.begin() + ImageFormat::FlashOffset, Flash.end(), ImageFormat::Erased);
      std::copy(data.begin() + 6, data.end(), Flash.begin() + static_cast<std::ptrdiff_t>(off));
      return {0, {}};
    }
    case 0xF1:
      if (data.size() != 1) return {WrongParameterCount, {}};
      if (data[0] != 0x52) return {ValueRange, {}};
      RestartPending = true;
      return {0, {}};
    default:
      return {UnknownCommand, {}};
  }
}

std::uint16_t TProgrammer::Measure(int channel) const {
  if (channel == 0) return Config.Vcc.value_or(Supply());
  if (channel == 7) return Reference;
  const bool measuring = DriveWord & 0x8000;
  const bool levelBit = DriveWord & 0x4000;
  const std::uint16_t select = DriveWord & 0x3FFF;
  for (const TDriver& d : Drivers) {
    if (d.Channel != channel) continue;
    const bool active = measuring && select == d.Select;
    const std::uint16_t rail = d.FromRegulator ? Regulator : Supply();
    const bool high = levelBit != d.ActiveLow;
    std::uint16_t v = high ? static_cast<std::uint16_t>(rail - DriverDrop) : FloatingLow;
    auto it = Config.LineFaults.find(d.Line);
    if (active && it != Config.LineFaults.end()) {
      const TLineFault& f = it->second;
      if (f.Kind == TLineFault::StuckLow) v = FloatingLow;
      if (f.Kind == TLineFault::StuckHigh) v = static_cast<std::uint16_t>(rail - DriverDrop);
      if (f.Kind == TLineFault::Value && (f.Path == 0 || f.Path == d.Path) &&
          (f.Reading < 0 || f.Reading == static_cast<int>(high)))
        v = f.Centivolts;
    }
    if (active) return v;
  }
  return FloatingLow;
}

namespace {

bool ParseNumber(const std::string& s, long& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  out = std::strtol(s.c_str(), &end, 0);
  return end && *end == '\0';
}

bool ParseHex(const std::string& s, long& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  out = std::strtol(s.c_str(), &end, 16);
  return end && *end == '\0';
}

bool KnownLine(const std::string& l) {
  return l == "MISO" || l == "SCK" || l == "RESET" || l == "OSC" || l == "MOSI" || l == "UPDI";
}

}  // namespace

std::string ApplySwitch(TConfig& c, const std::string& text) {
  const auto bad = [&] { return "unknown simulation switch: " + text; };
  const auto at = text.find('@');
  if (at != std::string::npos) {
    static const std::map<std::string, TLinkFault::TKind> kinds{
        {"silence", TLinkFault::Silence},    {"first", TLinkFault::WrongFirst},
        {"stop", TLinkFault::StopAfter},     {"seq", TLinkFault::WrongSequence},
        {"sep", TLinkFault::WrongSeparator}, {"xsum", TLinkFault::WrongChecksum},
        {"status", TLinkFault::Status},      {"oversize", TLinkFault::Oversize},
        {"late", TLinkFault::Late},          {"unplug", TLinkFault::Unplug}};
    TLinkFault f;
    std::string kind = text.substr(0, at), target = text.substr(at + 1);
    long v = 0;
    if (auto colon = kind.find(':'); colon != std::string::npos) {
      if (!ParseNumber(kind.substr(colon + 1), v)) return bad();
      f.Arg = static_cast<int>(v);
      kind.resize(colon);
    } else if (kind == "oversize") {
      f.Arg = 300;
    }
    auto k = kinds.find(kind);
    if (k == kinds.end()) return bad();
    f.Kind = k->second;
    if (auto hash = target.find('#'); hash != std::string::npos) {
      if (!ParseNumber(target.substr(hash + 1), v) || v < 0) return bad();
      f.Occurrence = static_cast<int>(v);
      target.resize(hash);
    }
    if (!ParseHex(target, v) || v < 0 || v > 255) return bad();
    f.Command = static_cast<std::uint8_t>(v);
    c.LinkFaults.push_back(f);
    return {};
  }
  const auto eq = text.find('=');
  if (eq == std::string::npos) return bad();
  const std::string key = text.substr(0, eq), value = text.substr(eq + 1);
  long v = 0;
  if (key == "supply") {
    if (value != "3.3" && value != "5") return bad();
    c.Supply5V = value == "5";
  } else if (key == "vcc" || key == "hv") {
    if (!ParseNumber(value, v) || v < 0 || v > 65535) return bad();
    (key == "vcc" ? c.Vcc : c.HighVoltage) = static_cast<std::uint16_t>(v);
  } else if (key == "syscode") {
    if (!ParseNumber(value, v) || v < 0 || v > 65535) return bad();
    c.SysCode = static_cast<std::uint16_t>(v);
  } else if (key == "identlen") {
    if (!ParseNumber(value, v) || v < 0 || v > 268) return bad();
    c.IdentLength = static_cast<int>(v);
  } else if (key == "version") {
    if (!ParseNumber(value, v) || v < 0 || v > 255) return bad();
    c.TestVersion = static_cast<std::uint8_t>(v);
  } else if (key == "fwversion") {
    if (!ParseNumber(value, v) || v < 0 || v > 255) return bad();
    c.FlashVersion = static_cast<std::uint8_t>(v);
  } else if (key == "bootlen") {
    if (!ParseNumber(value, v) || v < 0 || v > 268) return bad();
    c.BootInfoLength = static_cast<int>(v);
  } else if (key == "serial") {
    c.Serial = value;
  } else if (key == "low" || key == "high") {
    if (!KnownLine(value)) return bad();
    c.LineFaults[value] = {key == "low" ? TLineFault::StuckLow : TLineFault::StuckHigh, 0, 0};
  } else if (key == "value") {
    // value=LINE:PATH:CENTIVOLTS[:low|:high]
    std::vector<std::string> parts;
    for (std::size_t p = 0;;) {
      const auto colon = value.find(':', p);
      parts.push_back(value.substr(p, colon == std::string::npos ? colon : colon - p));
      if (colon == std::string::npos) break;
      p = colon + 1;
    }
    long path = 0;
    int reading = -1;
    if (parts.size() == 4) reading = parts[3] == "low" ? 0 : parts[3] == "high" ? 1 : -2;
    if (parts.size() < 3 || parts.size() > 4 || reading == -2 || !KnownLine(parts[0]) ||
        !ParseNumber(parts[1], path) || path < 0 || path > 2 || !ParseNumber(parts[2], v) ||
        v < 0 || v > 65535)
      return bad();
    c.LineFaults[parts[0]] = {TLineFault::Value, static_cast<int>(path),
                              static_cast<std::uint16_t>(v), reading};
  } else {
    return bad();
  }
  return {};
}

std::string ApplySwitches(TConfig& config, const std::string& list) {
  std::size_t pos = 0;
  while (pos <= list.size()) {
    const auto comma = list.find(',', pos);
    const std::string item =
        list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    if (!item.empty())
      if (auto err = ApplySwitch(config, item); !err.empty()) return err;
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return {};
}

}  // namespace kiv::sim
