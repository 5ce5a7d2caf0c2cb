#include "TestRun.h"

#include <stdexcept>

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

TTestRun::TTestRun(TWorkbench& bench, TTestOutcome& outcome, const TRunOptions& options)
    : TRun(bench, outcome, options),
      Out(outcome),
      Supply(SupplyFor(options.Supply.Index, options.Limits)) {
  Out.Limits = options.Limits.Id;
  Out.PowerIndex = Supply.Index;
  Out.Voltage = Supply.Voltage;
  Out.Tolerance = Supply.Tolerance;
  // As the display reset leaves them.
  for (std::size_t i = 0; i < Pins().size(); ++i)
    Out.Pins[i] = {Pins()[i].Pin, Pins()[i].Line, Pins()[i].Label, TPinResult::NotChecked};
}

void TTestRun::Run() {
  Attempt(Out.Verdict, false, [this] {
    Bench.NoConnect();
    Controls(false, true);
    Status(Text::Connecting);
    Pump();
    Clock.Sleep(ConnectPauseMs);
    Identify();
    Status(Text::Testing);
    Pump();

    SetLeds(LedsOn, LedsOn);
    const bool supplyFailed = CheckSupply();
    bool failed = supplyFailed;
    bool pendingHighVoltage = false;
    for (const Plan::TLine& line : Plan::Lines())
      failed |= CheckLine(line, supplyFailed, pendingHighVoltage);
    Pump();
    SetLeds(LedsOff, LedsOff);
    if (pendingHighVoltage) failed |= HighVoltageStage();
    Close();

    if (failed) {
      SetLeds(LedsFailed, LedsOff);
      Status(Text::ErrorsFound);
    } else {
      SetLeds(LedsOff, LedsOn);
      Status(Text::Ok);
      Io.Connect(Baud::AfterPass);
    }
    Io.DisConnect();
    Out.Verdict = failed ? TTestVerdict::ErrorsFound : TTestVerdict::Passed;
  });
  Finish();
  Controls(true, true);
}

void TTestRun::Identify() {
  StopPoint();
  Io.ConTest();
  Clock.Sleep(IdentSettleMs);
  Io.NewOut(TestCmd::Ident);
  StopPoint();
  const TReply reply = Io.Request(RequestTimeoutMs);
  // The raw answer is told before it is judged, also when the exchange failed.
  Emit({.Kind = TRunEvent::TKind::IdentAnswer,
        .Bytes = {reply.Answer.Data.begin(), reply.Answer.Data.end()},
        .Position = reply.Answer.Count});
  if (!reply.Ok())
    throw ERunError(Text::CantConnect + TComIo::ErrToStr(reply.Result),
                    FailureKindOf(reply.Result));
  TIdent& id = Bench.Ident;
  CopyAnswer(id, reply.Data(), reply.Count());
  if (id.SysCode != AcceptedSysCode) throw ERunError(Text::WrongType, TFailureKind::WrongType);
  Out.Programmer = TProgrammerId{id.Version, Text16(id.Serial), id.SysCode};
  Emit({.Kind = TRunEvent::TKind::Identified,
        .Text = Out.Programmer->Serial,
        .Version = id.Version});
}

// The supply on pin 2. GND has no measurement of its own and passes once the supply is read.
bool TTestRun::CheckSupply() {
  constexpr int vccPin = 2, gndPin = 10;
  Measuring(vccPin, TMeasuring::Line);
  Measuring(gndPin, TMeasuring::Line);
  const TLimits window = Plan::SupplyWindow(Options.Limits, Supply.Index);
  const std::uint16_t vcc = ReadAdc(Plan::SupplyChannel, vccPin, window);
  const bool passed = window.Contains(vcc);
  Judged(vccPin, passed ? TPinResult::Passed : TPinResult::Failed,
         "VCC: " + FormatVolts(vcc) + "V");
  Judged(gndPin, TPinResult::Passed, "");
  PauseBetweenLines(false);
  return !passed;
}

bool TTestRun::CheckLine(const Plan::TLine& line, bool supplyFailed, bool& pendingHighVoltage) {
  const char* name = PinOf(line.Pin).Line;
  Measuring(line.Pin, line.Stage);
  bool failed = false;
  std::uint16_t low = 0, high = 0;
  for (const Plan::TPath& path : line.Paths) {
    const TLimits lowWindow = Plan::LowWindow(Options.Limits, Supply.Index);
    const TLimits highWindow = Plan::HighWindow(path.Level, Options.Limits, Supply.Index);
    SetPins(path.Low);
    low = ReadAdc(line.Channel, line.Pin, lowWindow);
    SetPins(path.High);
    high = ReadAdc(line.Channel, line.Pin, highWindow);
    failed |= !lowWindow.Contains(low) || !highWindow.Contains(high);
    if (path.Release) SetPins(*path.Release);
  }

  if (failed) {
    // The last path's readings, whichever path failed.
    Judged(line.Pin, TPinResult::Failed,
           std::string(name) + ": " + FormatVolts(low) + "V/" + FormatVolts(high) + "V");
  } else if (line.NeedsSupply && supplyFailed) {
    Judged(line.Pin, TPinResult::NoTest, std::string(name) + ": no test");
  } else if (!line.HighVoltageStage) {
    Judged(line.Pin, TPinResult::Passed, "");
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
  Measuring(updiPin, TMeasuring::UpdiHighVoltage);
  for (std::uint16_t step : Plan::PumpSteps) {
    SetPins(step);
    Clock.Sleep(HighVoltageStepMs);
  }
  const std::uint16_t hv = ReadHv();
  Emit({.Kind = TRunEvent::TKind::HighVoltage, .Position = hv});
  const bool passed = Plan::HighVoltageWindow(Options.Limits).Contains(hv);
  if (!passed)
    Judged(updiPin, TPinResult::Failed, "UPDI-HV: " + FormatVolts(hv) + "V");
  else
    Judged(updiPin, TPinResult::Passed, "");
  Pump();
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
  if (r != 0) throw ERunError(Text::CantSetLeds + TComIo::ErrToStr(r), FailureKindOf(r));
}

std::uint16_t TTestRun::ReadAdc(std::uint8_t channel, int pin, std::optional<TLimits> limits) {
  Io.NewOut(TestCmd::SelectChannel);
  Io.AddOut(TWidth::TBYTE, channel);
  StopPoint();
  Exchange("");
  Clock.Sleep(ChannelSettleMs);
  Io.NewOut(TestCmd::Measure);
  StopPoint();
  const std::uint16_t v = Reading(Exchange(""));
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
  const std::uint16_t v = Reading(Exchange(""));
  const TLimits window = Plan::HighVoltageWindow(Options.Limits);
  Out.HighVoltage = TReading{TestCmd::HighVoltage, -1, DriveWord, v, 4, window, window.Contains(v)};
  Out.Readings.push_back(*Out.HighVoltage);
  return v;
}

std::uint16_t TTestRun::Reading(const TReply& reply) {
  // A reading needs its two bytes; a shorter answer would only repeat stale bytes.
  if (reply.Count() < 2)
    throw ERunError(TComIo::ErrToStr(Result::Corrupted), TFailureKind::BadAnswer);
  return Le::Get16(reply.Data());
}

void TTestRun::PauseBetweenLines(bool pump) {
  if (pump) Pump();
  SetLeds(LedsOff, LedsOff);
  Clock.Sleep(LinePauseMs);
  SetLeds(LedsOn, LedsOn);
}

void TTestRun::Measuring(int pin, TMeasuring stage) {
  Emit({.Kind = TRunEvent::TKind::Measuring, .Pin = pin, .Stage = stage});
}

void TTestRun::Judged(int pin, TPinResult result, const std::string& label) {
  TPinOutcome& p = PinOut(pin);
  p.Result = result;
  if (!label.empty()) p.Label = label;
  Emit({.Kind = TRunEvent::TKind::PinJudged,
        .Text = label,
        .Pin = pin,
        .Result = result,
        .Readings = ReadingsOf(pin)});
}

std::vector<TReading> TTestRun::ReadingsOf(int pin) const {
  std::vector<TReading> readings;
  for (const TReading& r : Out.Readings)
    if (r.Pin == pin) readings.push_back(r);
  return readings;
}

TPinOutcome& TTestRun::PinOut(int pin) {
  for (TPinOutcome& p : Out.Pins)
    if (p.Pin == pin) return p;
  throw std::logic_error("no pin " + std::to_string(pin));
}

}  // namespace kiv
