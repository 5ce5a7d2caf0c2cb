#include "Report.h"

#include <cstdio>

#include "Format.h"
#include "ProgramVersion.h"
#include "Texts.h"
#include "Workbench.h"

namespace kiv {

using nlohmann::ordered_json;

namespace {

std::string Hex4(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", v & 0xFFFFu);
  return buf;
}

ordered_json OrNull(const std::optional<bool>& v) {
  return v ? ordered_json(*v) : ordered_json();
}

// What every report starts with.
ordered_json Head(const TRunOutcome& outcome, const char* verdict) {
  ordered_json r;
  r["programVersion"] = ProgramVersion;
  r["verdict"] = verdict;
  r["startedAt"] = IsoUtc(outcome.StartedAt);
  r["durationMs"] = outcome.DurationMs;
  r["port"] = outcome.Port;
  return r;
}

ordered_json Error(const TRunOutcome& outcome) {
  return outcome.FailureText.empty() ? ordered_json()
                                     : ordered_json(PlainText(outcome.FailureText));
}

// The status bar's last text, as the window leaves it.
std::string StatusText(TTestVerdict v) {
  switch (v) {
    case TTestVerdict::Passed:
      return Text::Ok;
    case TTestVerdict::ErrorsFound:
      return Text::ErrorsFound;
    case TTestVerdict::Failed:
      return Text::Error;
    case TTestVerdict::Interrupted:
      return "";
  }
  return Text::Error;
}

std::string StatusText(TUpdateVerdict v) {
  switch (v) {
    case TUpdateVerdict::Written:
      return Text::Ok;
    case TUpdateVerdict::UpToDate:
    case TUpdateVerdict::Interrupted:
      return "";
    case TUpdateVerdict::Failed:
      return Text::Error;
  }
  return Text::Error;
}

ordered_json ReadingJson(const TReading& rd) {
  return {{"command", rd.Command == TestCmd::HighVoltage ? "A5" : "A3"},
          {"channel", rd.Channel >= 0 ? ordered_json(rd.Channel) : ordered_json()},
          {"pin", rd.Pin != 0 ? ordered_json(rd.Pin) : ordered_json()},
          {"driveWord", Hex4(rd.DriveWord)},
          {"centivolts", rd.Centivolts},
          {"low", rd.Limits ? ordered_json(rd.Limits->Low) : ordered_json()},
          {"high", rd.Limits ? ordered_json(rd.Limits->High) : ordered_json()},
          {"passed", OrNull(rd.Passed)}};
}

}  // namespace

ordered_json TestReport(const TTestOutcome& outcome) {
  ordered_json r = Head(outcome, VerdictName(outcome.Verdict));
  r["supply"] = {{"item", outcome.PowerIndex},
                 {"text", outcome.PowerIndex == 1 ? "5 V (USB)" : "3,3 V"},
                 {"voltage", outcome.Voltage},
                 {"tolerance", outcome.Tolerance}};
  // Until the programmer is identified the footer shows "---".
  const auto& id = outcome.Programmer;
  r["programmer"] = {{"version", id ? VersionText(id->Version) : std::string(Text::NoValue)},
                     {"serial", id ? id->Serial : std::string(Text::NoValue)},
                     {"sysCode", id ? ordered_json(id->SysCode) : ordered_json()}};
  ordered_json pins = ordered_json::array();
  for (const TPinOutcome& p : outcome.Pins)
    pins.push_back({{"pin", p.Pin},
                    {"line", p.Line},
                    {"label", p.Label},
                    {"result", PinResultName(p.Result)},
                    {"passed", OrNull(p.Passed())}});
  r["pins"] = pins;
  ordered_json readings = ordered_json::array();
  for (const TReading& rd : outcome.Readings)
    readings.push_back(ReadingJson(rd));
  r["readings"] = readings;
  // The LED words the programmer was left with.
  r["leds"] =
      outcome.Leds.empty()
          ? ordered_json()
          : ordered_json::array({Hex4(outcome.Leds.back()[0]), Hex4(outcome.Leds.back()[1])});
  r["status"] = StatusText(outcome.Verdict);
  r["error"] = Error(outcome);
  return r;
}

ordered_json UpdateReport(const TUpdateOutcome& outcome) {
  const auto version = [](const std::optional<std::uint8_t>& v) {
    return v ? ordered_json(VersionText(*v)) : ordered_json();
  };
  const bool written = outcome.Verdict == TUpdateVerdict::Written;
  ordered_json r = Head(outcome, VerdictName(outcome.Verdict));
  r["programmer"] = {{"serial", outcome.Serial.value_or(Text::NoValue)},
                     {"versionBefore", version(outcome.VersionBefore)},
                     {"versionAfter", written ? version(outcome.VersionAfter) : ordered_json()}};
  r["carried"] = {{"version", VersionText(outcome.CarriedVersion)},
                  {"info", outcome.CarriedInfo},
                  {"endOffset", outcome.CarriedEndOffset}};
  r["written"] = written;
  r["upToDate"] = outcome.Verdict == TUpdateVerdict::UpToDate;
  r["forced"] = outcome.Forced;
  r["blocks"] = outcome.BlocksWritten;
  r["blocksTotal"] = outcome.BlocksTotal;
  r["status"] = StatusText(outcome.Verdict);
  r["error"] = Error(outcome);
  return r;
}

std::string IsoUtc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss time{ms - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
                static_cast<int>(time.subseconds().count()));
  return buf;
}

std::string PlainText(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  while (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

}  // namespace kiv
