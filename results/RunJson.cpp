#include "RunJson.h"

#include <cstdio>

#include "Format.h"
#include "RunOptions.h"
#include "Texts.h"
#include "Workbench.h"

namespace kiv {

std::string JsonText(const nlohmann::ordered_json& value, int indent) {
  // The replace handler puts U+FFFD in place of invalid UTF-8, where nlohmann's default, strict,
  // would throw. The false leaves non-ASCII characters unescaped.
  return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kiv

namespace kiv::results {

using nlohmann::ordered_json;

namespace {

template <class T>
ordered_json Opt(const std::optional<T>& v) {
  // A default-constructed ordered_json is null, so an empty optional keeps its key with a null
  // value.
  return v ? ordered_json(*v) : ordered_json();
}

// "v4.7"; a number no version byte can hold (a row written by hand) is no version.
ordered_json Version(const std::optional<int>& v) {
  // The range is checked before the cast to eight bits, which would otherwise turn 260 into 4 and
  // report a believable version.
  if (!v || *v < 0 || *v > 255) return nullptr;
  return VersionText(static_cast<std::uint8_t>(*v));
}

// A record holds one verdict type for both jobs, so the job's own verdict is mapped through
// VerdictOf before comparing.
bool Is(const TRunRecord& r, TTestVerdict v) {
  return r.Verdict == VerdictOf(v);
}
bool Is(const TRunRecord& r, TUpdateVerdict v) {
  return r.Verdict == VerdictOf(v);
}

// The status bar's last text, as the window leaves it after such a run.
std::string StatusText(const TRunRecord& r) {
  if (Is(r, TTestVerdict::Passed) || Is(r, TUpdateVerdict::Written)) return Text::Ok;
  if (Is(r, TTestVerdict::ErrorsFound)) return Text::ErrorsFound;
  if (Is(r, TTestVerdict::Failed)) return Text::Error;
  return "";  // up to date, newer kept, interrupted
}

ordered_json Failure(const TRunRecord& r) {
  // Null needs both an empty text and no kind; a kind without text still gives an object, with
  // "text" empty.
  if (r.FailureText.empty() && !r.FailureKind) return nullptr;
  // Runs recorded before the kind was kept: a stop is told by its verdict, the rest is unknown.
  const std::string kind =
      r.FailureKind ? *r.FailureKind
                    : FailureKindName(Is(r, TTestVerdict::Interrupted) ? TFailureKind::Interrupted
                                                                       : TFailureKind::Other);
  // Each inner list is a pair starting with a string, which is what makes nlohmann build an object
  // here instead of an array.
  return {{"kind", kind}, {"text", r.FailureText}, {"cause", Opt(r.FailureCause)}};
}

ordered_json Supply(const TRunRecord& r) {
  // All three values are needed: with one of them absent the whole supply is null, not partly
  // filled.
  if (!r.PowerIndex || !r.Voltage || !r.Tolerance) return nullptr;
  return {{"text", SupplyFor(*r.PowerIndex).Text()},
          {"voltage", *r.Voltage},
          {"tolerance", *r.Tolerance}};
}

ordered_json TestPart(const TRunRecord& r) {
  ordered_json pins = ordered_json::array();
  for (const TStoredPin& p : r.Pins)
    pins.push_back({{"pin", p.Pin},
                    {"line", p.Line},
                    {"label", p.Label},
                    {"result", p.Result.empty() ? PinResultOf(p.Icon, p.Passed) : p.Result},
                    {"passed", Opt(p.Passed)}});
  // Starting from array() makes a run without readings give [] where a default value would give
  // null. Pin 0 stands for no pin and becomes null, and a command other than HighVoltage is
  // reported as "A3".
  ordered_json readings = ordered_json::array();
  for (const TStoredReading& rd : r.Readings)
    readings.push_back({{"command", rd.Command == TestCmd::HighVoltage ? "A5" : "A3"},
                        {"channel", Opt(rd.Channel)},
                        {"pin", rd.Pin != 0 ? ordered_json(rd.Pin) : ordered_json()},
                        {"driveWord", HexWord(rd.DriveWord)},
                        {"centivolts", rd.Centivolts},
                        {"low", Opt(rd.Low)},
                        {"high", Opt(rd.High)},
                        {"passed", Opt(rd.Passed)}});
  // Stays null unless at least one of the three is known; then the object is written with null for
  // those that are not.
  ordered_json limits;
  if (r.LimitsName || r.LimitsVersion || r.LimitsSha256)
    limits = {{"name", Opt(r.LimitsName)},
              {"version", Opt(r.LimitsVersion)},
              {"sha256", Opt(r.LimitsSha256)}};
  return {{"supply", Supply(r)},
          {"limits", limits},
          {"pins", pins},
          {"readings", readings},
          {"leds", r.Leds ? ordered_json::array({HexWord((*r.Leds)[0]), HexWord((*r.Leds)[1])})
                          : ordered_json()}};
}

ordered_json UpdatePart(const TRunRecord& r) {
  const bool written = Is(r, TUpdateVerdict::Written);
  return {{"versionBefore", Version(r.VersionBefore)},
          // The version read back after a write that was not completed is not the programmer's.
          {"versionAfter", written ? Version(r.VersionAfter) : ordered_json()},
          {"carried",
           {{"version", Version(r.CarriedVersion)},
            {"info", Opt(r.CarriedInfo)},
            {"endOffset", Opt(r.CarriedEndOffset)},
            {"sha256", Opt(r.CarriedSha256)}}},
          {"written", written},
          {"upToDate", Is(r, TUpdateVerdict::UpToDate)},
          {"forced", Opt(r.Forced)},
          {"blocks", Opt(r.BlocksWritten)},
          {"blocksTotal", Opt(r.BlocksTotal)}};
}

}  // namespace

ordered_json RunObject(const TRunRecord& r) {
  const bool test = r.Job == TJob::Test;
  ordered_json j;
  j["schemaVersion"] = RunSchemaVersion;
  j["runId"] = r.RunId.empty() ? ordered_json() : ordered_json(r.RunId);
  j["programVersion"] = r.ProgramVersion;
  j["job"] = JobName(r);
  j["verdict"] = VerdictName(r);
  j["startedAt"] = IsoTime(r.StartedMs);
  j["durationMs"] = r.DurationMs;
  j["station"] = r.Station;
  j["operator"] = Opt(r.Operator);
  j["order"] = Opt(r.Order);
  j["bundle"] = r.Bundle ? ordered_json{{"name", r.Bundle->Name},
                                        {"version", r.Bundle->Version},
                                        {"sha256", r.Bundle->Sha256}}
                         : ordered_json();
  j["port"] = r.Port;
  j["status"] = StatusText(r);
  j["failure"] = Failure(r);
  // Two programs answer on a programmer: a test identifies its test firmware, an update reads
  // the firmware's version from the boot loader before it writes. "version" is either, as the
  // first schema had it.
  const std::optional<int> testFirmware = test ? r.ProgrammerVersion : std::nullopt;
  const std::optional<int> firmware = test ? std::nullopt : r.VersionBefore;
  j["programmer"] = {{"serial", Opt(r.Serial)},
                     {"version", Version(test ? testFirmware : firmware)},
                     {"testFirmwareVersion", Version(testFirmware)},
                     {"firmwareVersion", Version(firmware)},
                     {"sysCode", Opt(r.SysCode)}};
  j["test"] = test ? TestPart(r) : ordered_json();
  j["update"] = test ? ordered_json() : UpdatePart(r);
  if (r.Recorded) j["recorded"] = *r.Recorded;
  return j;
}

}  // namespace kiv::results
