#include "Workbench.h"

#include <optional>
#include <vector>

#include "Crypt.h"
#include "DebugText.h"
#include "Format.h"
#include "Texts.h"

namespace kiv {

namespace {

constexpr int ConnectPauseMs = 500;     // after "Connecting...", before the port opens
constexpr int IdentSettleMs = 100;      // after the test-mode opening, before the first request
constexpr int ChannelSettleMs = 200;    // between selecting a channel and measuring it
constexpr int LinePauseMs = 200;        // LEDs dark between two lines
constexpr int HighVoltageStepMs = 100;  // after each step of the high-voltage pump
constexpr int ClosingPauseMs = 200;     // before the pins are released
constexpr int ReleasePauseMs = 300;     // after the last measurement
constexpr int BootSettleMs = 100;       // after the boot loader's opening
constexpr int RestartPauseMs = 200;     // after the restart command
constexpr int KeyPauseMs = 200;         // after the key was derived
constexpr int BlockPauseMs = 25;        // after each acknowledged block
constexpr int TitleBuild = 5;           // last number of the window title

constexpr std::uint16_t MeasureBit = 0x8000;
constexpr std::uint16_t LevelBit = 0x4000;
constexpr std::uint16_t LedsOn = 0xFFFF;
constexpr std::uint16_t FixedLevel = 330;  // MISO and UPDI's first path ignore the supply choice
constexpr int ResetLowMargin = 20;         // RESET's window reaches 0.2 V lower
constexpr std::uint16_t HighVoltageMin = 1200;
constexpr std::uint16_t HighVoltageMax = 1330;

// Pins in the order in which the display is reset.
constexpr int ResetOrder[] = {9, 7, 5, 3, 1, 10, 4, 2};

enum class TWindow { Fixed, Supply, Reset };

struct TPath {
  std::uint16_t Low, High;
  std::optional<std::uint16_t> Release;
  TWindow Window;
};

struct TLine {
  int Pin;
  const char* Name;  // in failure texts
  std::uint8_t Channel;
  int Icon;
  std::vector<TPath> Paths;
};

// The driven lines in the order they are measured. RESET is measured inverted and not released;
// MOSI's second path is released with 0x0200.
const std::vector<TLine>& DrivenLines() {
  static const std::vector<TLine> lines{
      {9,
       "MISO",
       5,
       Icon::Measuring,
       {{0x8020, 0xC020, 0x4020, TWindow::Fixed}, {0x8100, 0xC100, 0x4100, TWindow::Fixed}}},
      {7,
       "SCK",
       4,
       Icon::Measuring,
       {{0x8808, 0xC808, 0x4008, TWindow::Supply}, {0x8880, 0xC880, 0x4080, TWindow::Supply}}},
      {5, "RESET", 3, Icon::Measuring, {{0xC040, 0x8040, std::nullopt, TWindow::Reset}}},
      {3, "OSC", 2, Icon::Measuring, {{0x8804, 0xC804, 0x4004, TWindow::Supply}}},
      {1,
       "MOSI",
       1,
       Icon::Measuring,
       {{0x8810, 0xC810, 0x4010, TWindow::Supply}, {0x8A00, 0xCA00, 0x0200, TWindow::Supply}}},
      {4,
       "UPDI",
       6,
       Icon::UpdiFirst,
       {{0x8002, 0xC002, 0x4002, TWindow::Fixed}, {0x8401, 0xC401, 0x4001, TWindow::Supply}}},
  };
  return lines;
}

}  // namespace

// Marks a run as under way for the life of one call.
const std::array<TPinInfo, 8>& Pins() {
  static constexpr std::array<TPinInfo, 8> pins{{{1, "MOSI", "MOSI"},
                                                 {2, "VCC", "VCC"},
                                                 {3, "OSZ", "OSC"},
                                                 {4, "UPDI", "UPDI"},
                                                 {5, "RESET", "RESET"},
                                                 {7, "SCK", "SCK"},
                                                 {9, "MISO", "MISO"},
                                                 {10, "GND", "GND"}}};
  return pins;
}

const TPinInfo& PinOf(int pin) {
  static constexpr TPinInfo none{0, "", ""};
  for (const TPinInfo& p : Pins())
    if (p.Pin == pin) return p;
  return none;
}

class TWorkbench::TRunGuard {
 public:
  explicit TRunGuard(bool& flag) : Flag(flag) { Flag = true; }
  ~TRunGuard() { Flag = false; }
  TRunGuard(const TRunGuard&) = delete;
  TRunGuard& operator=(const TRunGuard&) = delete;

 private:
  bool& Flag;
};

// Points the workbench at the outcome of the run under way for the life of one call.
template <class TOutcome>
class TWorkbench::TOutcomeScope {
 public:
  TOutcomeScope(TOutcome*& slot, TOutcome& outcome) : Slot(slot) { Slot = &outcome; }
  ~TOutcomeScope() { Slot = nullptr; }
  TOutcomeScope(const TOutcomeScope&) = delete;
  TOutcomeScope& operator=(const TOutcomeScope&) = delete;

 private:
  TOutcome*& Slot;
};

TWorkbench::TWorkbench(TRunView& view, TComIo& io, TClock& clock)
    : WallClock([] { return std::chrono::system_clock::now(); }),
      View(view),
      Io(io),
      Clock(clock) {}

void TWorkbench::SupplyChoice(int powerIndex) {
  PowerIndex = powerIndex == 0 ? 0 : 1;
  if (powerIndex == 0) {
    Voltage = 330;
    Tolerance = 20;
  } else {
    Voltage = 500;
    Tolerance = 50;
  }
}

void TWorkbench::NoConnect() {
  for (int pin : ResetOrder)
    ShowPinLabel(pin, PinOf(pin).Label);
  for (int pin : ResetOrder)
    ShowPinIcon(pin, Icon::Hidden);
  View.SetEnabled(TControl::cbPort, true);
  View.SetEnabled(TControl::cbPower, true);
  View.SetEnabled(TControl::butStart, true);
  View.SetEnabled(TControl::ButExit, true);
  View.SetVersion(Text::NoValue);
  View.SetSerial(Text::NoValue);
  View.SetStatus("");
  View.Pump();
}

TTestOutcome TWorkbench::RunTest() {
  TTestOutcome out;
  if (Running) return out;
  TRunGuard guard(Running);
  TOutcomeScope scope(Test, out);
  const std::int64_t startMs = Clock.NowMs();
  out.Port = Io.SelectedPort();
  out.StartedAt = WallClock();
  out.PowerIndex = PowerIndex;
  out.Voltage = Voltage;
  out.Tolerance = Tolerance;
  DriveWord = 0;
  for (std::size_t i = 0; i < Pins().size(); ++i)
    out.Pins[i] = {Pins()[i].Pin, Pins()[i].Line, Pins()[i].Label, Icon::Hidden, std::nullopt};
  try {
    NoConnect();
    View.SetEnabled(TControl::butStart, false);
    View.SetEnabled(TControl::cbPort, false);
    View.SetEnabled(TControl::cbPower, false);
    View.SetEnabled(TControl::ButExit, false);
    View.SetStatus(Text::Connecting);
    View.Pump();
    Clock.Sleep(ConnectPauseMs);
    ReadInfo();
    View.SetStatus(Text::Testing);
    View.Pump();
    const bool failed = PinChecks();
    if (failed) {
      SetLeds(0x5555, 0x0000);
      View.SetStatus(Text::ErrorsFound);
    } else {
      SetLeds(0x0000, 0xFFFF);
      View.SetStatus(Text::Ok);
      Io.Connect(Baud::AfterPass);
    }
    Io.DisConnect();
    out.Verdict = failed ? TTestVerdict::ErrorsFound : TTestVerdict::Passed;
  } catch (const EStopped&) {
    out.Verdict = TTestVerdict::Interrupted;
    out.FailureText = Text::Interrupted;
    ShowInterrupted(false);
  } catch (const std::exception& e) {
    out.Verdict = TTestVerdict::Failed;
    out.FailureText = e.what();
    ShowFailure(out.FailureText, false);
  }
  View.SetEnabled(TControl::cbPort, true);
  View.SetEnabled(TControl::cbPower, true);
  View.SetEnabled(TControl::butStart, true);
  View.SetEnabled(TControl::ButExit, true);
  out.DurationMs = Clock.NowMs() - startMs;
  return out;
}

std::string TWorkbench::TitleFor(std::uint8_t version) {
  return "KIV-PROG Tool v" + std::to_string(version / 10) + "." + std::to_string(version % 10) +
         "." + std::to_string(TitleBuild);
}

void TWorkbench::LoadImageInfo() {
  std::array<std::uint8_t, TBiosInfo::Size> erased;
  erased.fill(0xFF);
  RsBiosInfo = TBiosInfo::FromBytes(erased.data());
  rs.reset();
  if (!ImageSource)
    throw std::runtime_error(std::string("Resource ") + ImageResourceName + " not found");
  rs = MakeImage(ImageSource());
  RsBiosInfo = rs->Info;
  View.SetFirmwareLabels(VersionText(RsBiosInfo.Version), Text16(RsBiosInfo.ProgInfo));
}

void TWorkbench::LoadImageAndTitle() {
  LoadImageInfo();
  ProgTitle = TitleFor(RsBiosInfo.Version);
}

TUpdateOutcome TWorkbench::RunUpdate() {
  TUpdateOutcome out;
  if (Running) return out;
  TRunGuard guard(Running);
  TOutcomeScope scope(Update, out);
  const std::int64_t startMs = Clock.NowMs();
  out.Port = Io.SelectedPort();
  out.StartedAt = WallClock();
  // The run writes the image it starts with, whatever the window loads meanwhile.
  const TImagePtr image = rs;
  try {
    if (!image) throw ERunError(std::string("Resource ") + ImageResourceName + " not found");
    UpdateSteps(*image);
  } catch (const EStopped&) {
    out.Verdict = TUpdateVerdict::Interrupted;
    out.FailureText = Text::Interrupted;
    ShowInterrupted(true);
  } catch (const std::exception& e) {
    out.Verdict = TUpdateVerdict::Failed;
    out.FailureText = e.what();
    ShowFailure(out.FailureText, true);
  }
  View.SetEnabled(TControl::cbPort, true);
  View.SetEnabled(TControl::butStart, true);
  View.SetEnabled(TControl::ButExit, true);
  out.DurationMs = Clock.NowMs() - startMs;
  return out;
}

void TWorkbench::Restart() {
  Io.NewOut(BootCmd::Restart);
  Io.AddOut(TWidth::TBYTE, BootCmd::RestartCode);
  Io.ComAction(RequestTimeoutMs);  // the programmer may well be gone before it answers
  Clock.Sleep(RestartPauseMs);
  Io.DisConnect();
}

void TWorkbench::UpdateSteps(const TImage& image) {
  using namespace ImageFormat;
  TUpdateOutcome& out = *Update;
  out.CarriedVersion = image.Info.Version;
  out.CarriedInfo = Text16(image.Info.ProgInfo);
  out.CarriedEndOffset = image.Info.EndOffset();
  View.SetEnabled(TControl::cbPort, false);
  View.SetEnabled(TControl::butStart, false);
  View.SetEnabled(TControl::ButExit, false);
  View.SetVersion(Text::NoValue);
  View.SetSerial(Text::NoValue);
  View.SetStatus(Text::Connecting);
  View.Pump();

  Io.Connect(Baud::BootLoader);
  Clock.Sleep(BootSettleMs);

  Io.NewOut(BootCmd::BootInfo);
  if (Io.ComAction(RequestTimeoutMs) != 0) throw ERunError(Text::NotFound);
  CopyAnswer(BufBootInfo, Io.InMsg.Data.data(), Io.InMsg.Count);
  out.Serial = Text16(BufBootInfo.Snr);

  Io.NewOut(BootCmd::SystemData);
  Exchange(Text::ReadingSystemData);
  CopyAnswer(BufBiosInfo, Io.InMsg.Data.data(), Io.InMsg.Count);
  out.VersionBefore = BufBiosInfo.Version;

  View.SetVersion(VersionText(BufBiosInfo.Version));
  View.SetSerial(Text16(BufBootInfo.Snr));
  View.Pump();

  if (BufBiosInfo.Version == image.Info.Version) {
    if (!View.LeftShiftDown()) {
      Restart();
      View.Message(Text::UpToDate, mtInformation, Text::InfoCaption, MsgBut(mbClose), true);
      View.SetStatus("");
      out.Verdict = TUpdateVerdict::UpToDate;
      return;
    }
    out.Forced = true;
  }

  Io.NewOut(BootCmd::Challenge);
  Exchange(Text::ReadingSystemData);
  std::array<std::uint8_t, 12> challenge;
  std::copy_n(Io.InMsg.Data.begin(), challenge.size(), challenge.begin());
  Io.Crypt = DeriveCrypt(challenge);
  const std::uint16_t key = KeyWord(Io.Crypt);
  Clock.Sleep(KeyPauseMs);

  View.SetStatus(Text::Updating);
  View.Pump();

  const std::uint32_t end = image.Info.EndOffset();
  if (end < FlashOffset) throw ERunError(Text::RangeError(end, FlashOffset));
  View.SetProgressRange(0, static_cast<int>(end - FlashOffset));
  View.SetProgress(0);
  out.BlocksTotal = static_cast<int>((end - FlashOffset + BlockSize - 1) / BlockSize);

  for (std::uint32_t off = FlashOffset; off < end; off += BlockSize) {
    View.SetProgress(static_cast<int>(off + BlockSize - FlashOffset));
    View.Pump();
    const auto block = ImageBlock(image, off);
    Io.NewOut(BootCmd::WriteBlock);
    Io.AddOut(TWidth::TLONG, FlashBase + off);
    Io.AddOut(TWidth::TWORD, key);
    Io.AddData(block.data(), static_cast<std::uint16_t>(block.size()));
    Exchange(Text::WritingFlash, BlockTimeoutMs);
    ++out.BlocksWritten;
    Clock.Sleep(BlockPauseMs);
    StopPoint();
  }

  Io.NewOut(BootCmd::SystemData);
  Exchange(Text::ReadingSystemData);
  CopyAnswer(BufBiosInfo, Io.InMsg.Data.data(), Io.InMsg.Count);
  out.VersionAfter = BufBiosInfo.Version;
  View.SetVersion(VersionText(BufBiosInfo.Version));
  View.Pump();

  Restart();
  View.SetProgress(0);
  View.SetStatus(Text::Ok);
  out.Verdict = TUpdateVerdict::Written;
}

void TWorkbench::ShowFailure(const std::string& text, bool resetProgress) {
  Io.DisConnect();
  View.SetStatus(Text::Error);
  View.Message(text, mtError, Text::ErrorCaption, MsgBut(mbClose), true);
  if (resetProgress) View.SetProgress(0);
  View.SetStatus("");
}

void TWorkbench::ShowInterrupted(bool resetProgress) {
  Io.DisConnect();
  if (resetProgress) View.SetProgress(0);
  View.SetStatus("");
}

void TWorkbench::StopPoint() {
  if (StopRequested && StopRequested()) throw EStopped{};
}

void TWorkbench::Exchange(const char* prefix, int timeoutMs) {
  const int r = Io.ComAction(timeoutMs);
  if (r != 0) throw ERunError(prefix + TComIo::ErrToStr(r));
}

std::uint16_t TWorkbench::Reading() const {
  // A reading needs its two bytes; a shorter answer would only repeat stale bytes.
  if (Io.InMsg.Count < 2) throw ERunError(TComIo::ErrToStr(Result::Corrupted));
  return Le::Get16(Io.InMsg.Data.data());
}

void TWorkbench::ReadInfo() {
  StopPoint();
  Io.ConTest();
  Clock.Sleep(IdentSettleMs);
  Io.NewOut(TestCmd::Ident);
  StopPoint();
  const int r = Io.ComAction(RequestTimeoutMs);
  // The raw answer goes to the log before it is judged, also when the exchange failed.
  for (const std::string& line :
       DumpLines(Io.InMsg.Data.data(), Io.InMsg.Data.size(), Io.InMsg.Count))
    View.DebugLine(line);
  if (r != 0) throw ERunError(Text::CantConnect + TComIo::ErrToStr(r));
  CopyAnswer(Ident, Io.InMsg.Data.data(), Io.InMsg.Count);
  if (Ident.SysCode != AcceptedSysCode) throw ERunError(Text::WrongType);
  Test->Programmer = TProgrammerId{Ident.Version, Text16(Ident.Serial), Ident.SysCode};
  View.SetVersion(VersionText(Ident.Version));
  View.SetSerial(Text16(Ident.Serial));
}

void TWorkbench::SetLeds(std::uint16_t first, std::uint16_t second) {
  Io.NewOut(TestCmd::Leds);
  Io.AddOut(TWidth::TWORD, first);
  Io.AddOut(TWidth::TWORD, second);
  StopPoint();
  const int r = Io.ComAction(RequestTimeoutMs);
  Test->Leds.push_back({first, second});
  if (r != 0) throw ERunError(Text::CantSetLeds + TComIo::ErrToStr(r));
}

std::uint16_t TWorkbench::ReadAdc(std::uint8_t channel, int pin, std::optional<TLimits> limits) {
  Io.NewOut(TestCmd::SelectChannel);
  Io.AddOut(TWidth::TBYTE, channel);
  StopPoint();
  Exchange("");
  Clock.Sleep(ChannelSettleMs);
  Io.NewOut(TestCmd::Measure);
  StopPoint();
  Exchange("");
  const std::uint16_t v = Reading();
  Record({TestCmd::Measure, channel, DriveWord, v, pin, {}, {}}, limits);
  return v;
}

TReading& TWorkbench::Record(TReading reading, std::optional<TLimits> limits) {
  reading.Limits = limits;
  if (limits) reading.Passed = limits->Contains(reading.Centivolts);
  return Test->Readings.emplace_back(reading);
}

void TWorkbench::SetPins(std::uint16_t lineBits, std::uint16_t measure, std::uint16_t level) {
  const std::uint16_t word = static_cast<std::uint16_t>(lineBits | measure | level);
  Io.NewOut(TestCmd::Drive);
  Io.AddOut(TWidth::TWORD, word);
  DriveWord = word;
  StopPoint();
  Exchange("");
}

void TWorkbench::SetPins(std::uint16_t word) {
  SetPins(static_cast<std::uint16_t>(word & ~(MeasureBit | LevelBit)), word & MeasureBit,
          word & LevelBit);
}

std::uint16_t TWorkbench::ReadHv() {
  Io.NewOut(TestCmd::HighVoltage);
  StopPoint();
  Exchange("");
  const std::uint16_t v = Reading();
  Test->HighVoltage = Record({TestCmd::HighVoltage, -1, DriveWord, v, 4, {}, {}},
                             TLimits{HighVoltageMin, HighVoltageMax});
  return v;
}

void TWorkbench::ShowPinState(int pin, int icon) {
  ShowPinIcon(pin, icon >= 1 && icon <= 5 ? icon : Icon::Hidden);
  View.Pump();
}

void TWorkbench::ShowPinLabel(int pin, const std::string& text) {
  View.SetPinLabel(pin, text);
  if (!Test) return;
  for (TPinOutcome& p : Test->Pins)
    if (p.Pin == pin) p.Label = text;
}

void TWorkbench::ShowPinIcon(int pin, int icon) {
  View.SetPinIcon(pin, icon);
  if (!Test) return;
  for (TPinOutcome& p : Test->Pins)
    if (p.Pin == pin) p.Icon = icon;
}

void TWorkbench::PinPassed(int pin, bool passed) {
  for (TPinOutcome& p : Test->Pins)
    if (p.Pin == pin) p.Passed = passed;
}

void TWorkbench::PauseBetweenLines(bool pump) {
  if (pump) View.Pump();
  SetLeds(0x0000, 0x0000);
  Clock.Sleep(LinePauseMs);
  SetLeds(LedsOn, LedsOn);
}

bool TWorkbench::PinChecks() {
  bool failed = false;

  SetLeds(LedsOn, LedsOn);

  // The supply on pin 2; GND has no measurement of its own and passes once the supply is read.
  ShowPinState(2, Icon::Measuring);
  ShowPinState(10, Icon::Measuring);
  const TLimits supply{Voltage - Tolerance, Voltage + Tolerance};
  const std::uint16_t vcc = ReadAdc(0, 2, supply);
  ShowPinLabel(2, "VCC: " + FormatVolts(vcc) + "V");
  PinPassed(2, supply.Contains(vcc));
  PinPassed(10, true);
  if (!supply.Contains(vcc)) {
    ShowPinState(2, Icon::Failed);
    ShowPinState(10, Icon::Passed);
    failed = true;
  } else {
    ShowPinState(2, Icon::Passed);
    ShowPinState(10, Icon::Passed);
  }
  PauseBetweenLines(false);

  bool updiPassed = false;
  for (const TLine& line : DrivenLines()) {
    ShowPinState(line.Pin, line.Icon);
    bool mark = false;
    std::uint16_t low = 0, high = 0;
    for (const TPath& path : line.Paths) {
      SetPins(path.Low);
      low = ReadAdc(line.Channel, line.Pin, TLimits{0, Tolerance});
      if (low > Tolerance) mark = true;
      SetPins(path.High);
      // Bounds are signed, so a tolerance above the level cannot wrap.
      const int level = path.Window == TWindow::Fixed ? FixedLevel : Voltage;
      const int lower = level - Tolerance - (path.Window == TWindow::Reset ? ResetLowMargin : 0);
      const TLimits window{lower, level + Tolerance};
      high = ReadAdc(line.Channel, line.Pin, window);
      if (!window.Contains(high)) mark = true;
      if (path.Release) SetPins(*path.Release);
    }

    const bool isUpdi = line.Pin == 4;
    if (mark) {
      ShowPinLabel(line.Pin, std::string(line.Name) + ": " + FormatVolts(low) + "V/" +
                                 FormatVolts(high) + "V");
      ShowPinState(line.Pin, Icon::Failed);
      PinPassed(line.Pin, false);
      failed = true;
    } else if (line.Pin == 9 && failed) {
      // Only the supply can have failed by now: without it MISO's readings mean nothing.
      ShowPinLabel(line.Pin, "MISO: no test");
      ShowPinState(line.Pin, Icon::Failed);
    } else if (!isUpdi) {
      ShowPinState(line.Pin, Icon::Passed);
      PinPassed(line.Pin, true);
    }
    if (isUpdi) {
      updiPassed = !mark;
    } else {
      PauseBetweenLines(true);
    }
  }

  View.Pump();
  SetLeds(0x0000, 0x0000);

  if (updiPassed) {
    SetLeds(LedsOn, LedsOn);
    ShowPinState(4, Icon::UpdiHighVoltage);
    SetPins(0x2000);
    Clock.Sleep(HighVoltageStepMs);
    SetPins(0x3000);
    Clock.Sleep(HighVoltageStepMs);
    const std::uint16_t hv = ReadHv();
    View.DebugLine(DecLine(hv));
    if (!*Test->HighVoltage->Passed) {
      ShowPinLabel(4, "UPDI-HV: " + FormatVolts(hv) + "V");
      ShowPinState(4, Icon::Failed);
      PinPassed(4, false);
      failed = true;
    } else {
      ShowPinState(4, Icon::Passed);
      PinPassed(4, true);
    }
    View.Pump();
    SetLeds(0x0000, 0x0000);
  }

  Clock.Sleep(ClosingPauseMs);
  SetPins(0x0000);
  ReadAdc(7, 0, std::nullopt);  // taken for the programmer's sake; the reading is not judged
  Clock.Sleep(ReleasePauseMs);
  return failed;
}

}  // namespace kiv
