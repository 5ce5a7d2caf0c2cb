#include "TestRun.h"

#include <stdexcept>

#include "DebugText.h"
#include "Format.h"

namespace kiv {

namespace {

constexpr int ConnectPauseMs = 500;     // after "Connecting...", before the port opens
constexpr int IdentSettleMs = 100;      // after the test-mode opening, before the first request
constexpr int ChannelSettleMs = 200;    // between selecting a channel and measuring it
constexpr int LinePauseMs = 200;        // LEDs dark between two lines
constexpr int HighVoltageStepMs = 100;  // after each step of the high-voltage pump
constexpr int ClosingPauseMs = 200;     // before the pins are released
constexpr int ReleasePauseMs = 300;     // after the last measurement

constexpr std::uint16_t LedsOn = 0xFFFF;
constexpr std::uint16_t LedsOff = 0x0000;
constexpr std::uint16_t LedsFailed = 0x5555;

}  // namespace

TTestRun::TTestRun(TWorkbench& bench, TTestOutcome& outcome) : TRun(bench, outcome), Out(outcome) {
  Out.PowerIndex = Bench.PowerIndex;
  Out.Voltage = Bench.Voltage;
  Out.Tolerance = Bench.Tolerance;
  // As the display reset leaves them.
  for (std::size_t i = 0; i < Pins().size(); ++i)
    Out.Pins[i] = {Pins()[i].Pin, Pins()[i].Line, Pins()[i].Label, Icon::Hidden, std::nullopt};
}

void TTestRun::Run() {
  Attempt(Out.Verdict, false, [this] {
    Bench.NoConnect();
    Controls(false, true);
    View.SetStatus(Text::Connecting);
    View.Pump();
    Clock.Sleep(ConnectPauseMs);
    Identify();
    View.SetStatus(Text::Testing);
    View.Pump();

    SetLeds(LedsOn, LedsOn);
    const bool supplyFailed = CheckSupply();
    bool failed = supplyFailed;
    bool pendingHighVoltage = false;
    for (const Plan::TLine& line : Plan::Lines())
      failed |= CheckLine(line, supplyFailed, pendingHighVoltage);
    View.Pump();
    SetLeds(LedsOff, LedsOff);
    if (pendingHighVoltage) failed |= HighVoltageStage();
    Close();

    if (failed) {
      SetLeds(LedsFailed, LedsOff);
      View.SetStatus(Text::ErrorsFound);
    } else {
      SetLeds(LedsOff, LedsOn);
      View.SetStatus(Text::Ok);
      Io.Connect(Baud::AfterPass);
    }
    Io.DisConnect();
    Out.Verdict = failed ? TTestVerdict::ErrorsFound : TTestVerdict::Passed;
  });
  Controls(true, true);
  Finish();
}

void TTestRun::Identify() {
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
  TIdent& id = Bench.Ident;
  CopyAnswer(id, Io.InMsg.Data.data(), Io.InMsg.Count);
  if (id.SysCode != AcceptedSysCode) throw ERunError(Text::WrongType);
  Out.Programmer = TProgrammerId{id.Version, Text16(id.Serial), id.SysCode};
  View.SetVersion(VersionText(id.Version));
  View.SetSerial(Text16(id.Serial));
}

// The supply on pin 2. GND has no measurement of its own and passes once the supply is read.
bool TTestRun::CheckSupply() {
  constexpr int vccPin = 2, gndPin = 10;
  ShowPinState(vccPin, Icon::Measuring);
  ShowPinState(gndPin, Icon::Measuring);
  const TLimits window = Plan::SupplyWindow(Bench.Voltage, Bench.Tolerance);
  const std::uint16_t vcc = ReadAdc(Plan::SupplyChannel, vccPin, window);
  const bool passed = window.Contains(vcc);
  ShowPinLabel(vccPin, "VCC: " + FormatVolts(vcc) + "V");
  PinPassed(vccPin, passed);
  PinPassed(gndPin, true);
  ShowPinState(vccPin, passed ? Icon::Passed : Icon::Failed);
  ShowPinState(gndPin, Icon::Passed);
  PauseBetweenLines(false);
  return !passed;
}

bool TTestRun::CheckLine(const Plan::TLine& line, bool supplyFailed, bool& pendingHighVoltage) {
  const char* name = PinOf(line.Pin).Line;
  ShowPinState(line.Pin, line.FirstIcon);
  bool failed = false;
  std::uint16_t low = 0, high = 0;
  for (const Plan::TPath& path : line.Paths) {
    const TLimits lowWindow = Plan::LowWindow(Bench.Tolerance);
    const TLimits highWindow = Plan::HighWindow(path.Level, Bench.Voltage, Bench.Tolerance);
    SetPins(path.Low);
    low = ReadAdc(line.Channel, line.Pin, lowWindow);
    SetPins(path.High);
    high = ReadAdc(line.Channel, line.Pin, highWindow);
    failed |= !lowWindow.Contains(low) || !highWindow.Contains(high);
    if (path.Release) SetPins(*path.Release);
  }

  if (failed) {
    // The last path's readings, whichever path failed.
    ShowPinLabel(line.Pin,
                 std::string(name) + ": " + FormatVolts(low) + "V/" + FormatVolts(high) + "V");
    ShowPinState(line.Pin, Icon::Failed);
    PinPassed(line.Pin, false);
  } else if (line.NeedsSupply && supplyFailed) {
    ShowPinLabel(line.Pin, std::string(name) + ": no test");
    ShowPinState(line.Pin, Icon::Failed);
  } else if (!line.HighVoltageStage) {
    ShowPinState(line.Pin, Icon::Passed);
    PinPassed(line.Pin, true);
  }
  if (line.HighVoltageStage) {
    pendingHighVoltage = !failed;
  } else {
    PauseBetweenLines(true);
  }
  return failed;
}

// UPDI's last check, once its driven paths passed: the pump raises the line to 12 V or so.
bool TTestRun::HighVoltageStage() {
  constexpr int updiPin = 4;
  SetLeds(LedsOn, LedsOn);
  ShowPinState(updiPin, Icon::UpdiHighVoltage);
  for (std::uint16_t step : Plan::PumpSteps) {
    SetPins(step);
    Clock.Sleep(HighVoltageStepMs);
  }
  const std::uint16_t hv = ReadHv();
  View.DebugLine(DecLine(hv));
  const bool passed = Plan::HighVoltageWindow.Contains(hv);
  if (!passed) {
    ShowPinLabel(updiPin, "UPDI-HV: " + FormatVolts(hv) + "V");
    ShowPinState(updiPin, Icon::Failed);
  } else {
    ShowPinState(updiPin, Icon::Passed);
  }
  PinPassed(updiPin, passed);
  View.Pump();
  SetLeds(LedsOff, LedsOff);
  return !passed;
}

void TTestRun::Close() {
  Clock.Sleep(ClosingPauseMs);
  SetPins(Plan::Released);
  ReadAdc(Plan::ClosingChannel, 0, std::nullopt);  // for the programmer's sake; not judged
  Clock.Sleep(ReleasePauseMs);
}

void TTestRun::SetLeds(std::uint16_t first, std::uint16_t second) {
  Io.NewOut(TestCmd::Leds);
  Io.AddOut(TWidth::TWORD, first);
  Io.AddOut(TWidth::TWORD, second);
  StopPoint();
  const int r = Io.ComAction(RequestTimeoutMs);
  Out.Leds.push_back({first, second});
  if (r != 0) throw ERunError(Text::CantSetLeds + TComIo::ErrToStr(r));
}

std::uint16_t TTestRun::ReadAdc(std::uint8_t channel, int pin, std::optional<TLimits> limits) {
  Io.NewOut(TestCmd::SelectChannel);
  Io.AddOut(TWidth::TBYTE, channel);
  StopPoint();
  Exchange("");
  Clock.Sleep(ChannelSettleMs);
  Io.NewOut(TestCmd::Measure);
  StopPoint();
  Exchange("");
  const std::uint16_t v = Reading();
  Out.Readings.push_back({TestCmd::Measure, channel, DriveWord, v, pin, limits,
                          limits ? std::optional<bool>(limits->Contains(v)) : std::nullopt});
  return v;
}

void TTestRun::SetPins(std::uint16_t word) {
  Io.NewOut(TestCmd::Drive);
  Io.AddOut(TWidth::TWORD, word);
  DriveWord = word;
  StopPoint();
  Exchange("");
}

std::uint16_t TTestRun::ReadHv() {
  Io.NewOut(TestCmd::HighVoltage);
  StopPoint();
  Exchange("");
  const std::uint16_t v = Reading();
  const TLimits window = Plan::HighVoltageWindow;
  Out.HighVoltage = TReading{TestCmd::HighVoltage, -1, DriveWord, v, 4, window, window.Contains(v)};
  Out.Readings.push_back(*Out.HighVoltage);
  return v;
}

std::uint16_t TTestRun::Reading() const {
  // A reading needs its two bytes; a shorter answer would only repeat stale bytes.
  if (Io.InMsg.Count < 2) throw ERunError(TComIo::ErrToStr(Result::Corrupted));
  return Le::Get16(Io.InMsg.Data.data());
}

void TTestRun::PauseBetweenLines(bool pump) {
  if (pump) View.Pump();
  SetLeds(LedsOff, LedsOff);
  Clock.Sleep(LinePauseMs);
  SetLeds(LedsOn, LedsOn);
}

void TTestRun::ShowPinState(int pin, int icon) {
  const int shown = icon >= 1 && icon <= 5 ? icon : Icon::Hidden;
  View.SetPinIcon(pin, shown);
  PinOut(pin).Icon = shown;
  View.Pump();
}

void TTestRun::ShowPinLabel(int pin, const std::string& text) {
  View.SetPinLabel(pin, text);
  PinOut(pin).Label = text;
}

void TTestRun::PinPassed(int pin, bool passed) {
  PinOut(pin).Passed = passed;
}

TPinOutcome& TTestRun::PinOut(int pin) {
  for (TPinOutcome& p : Out.Pins)
    if (p.Pin == pin) return p;
  throw std::logic_error("no pin " + std::to_string(pin));
}

}  // namespace kiv
