#include "Record.h"

#include <chrono>
#include <cstdio>

#include "Format.h"
#include "ProgramVersion.h"
#include "RunJson.h"

namespace kiv::results {

namespace {

void FillCommon(TRunRecord& r, const TRunOutcome& o, const TRunContext& c) {
  r.StartedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(o.StartedAt.time_since_epoch()).count();
  r.DurationMs = o.DurationMs;
  r.RunId = o.RunId;
  const auto either = [](const std::string& own, const std::string& context) -> const std::string& {
    return own.empty() ? context : own;
  };
  const std::string& station = either(o.Identity.Station, c.Station);
  r.Station = CleanText(station.empty() ? HostName() : station);
  if (const std::string& op = either(o.Identity.Operator, c.Operator); !op.empty())
    r.Operator = CleanText(op);
  if (const std::string& order = either(o.Identity.Order, c.Order); !order.empty())
    r.Order = CleanText(order);
  r.ProgramVersion = CleanText(c.ProgramVersion.empty() ? ThisProgramVersion() : c.ProgramVersion);
  r.Port = CleanText(o.Port);
  r.FailureText = CleanText(o.FailureText);
  if (const char* kind = FailureKindName(o.FailureKind))
    r.FailureKind = kind;
  else if (!o.FailureText.empty())
    r.FailureKind = FailureKindName(TFailureKind::Other);  // a lane that could not even start
  if (o.FailureCause) r.FailureCause = CleanText(*o.FailureCause);
  if (o.Bundle)
    r.Bundle = TBundleId{CleanText(o.Bundle->Name), o.Bundle->Version, CleanText(o.Bundle->Sha256)};
}

bool ValidUtf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = Utf8Length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::string CleanText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\0') out.push_back(c);
  if (ValidUtf8(out)) return out;
  // Through the JSON writer and back: its replacement is the one rule, so what the store keeps
  // and what any report shows are the same characters.
  return nlohmann::ordered_json::parse(JsonText(out, -1)).get<std::string>();
}

std::string PinResultOf(int icon, const std::optional<bool>& passed) {
  if (passed) return PinResultName(*passed ? TPinResult::Passed : TPinResult::Failed);
  return PinResultName(icon == Icon::Failed ? TPinResult::NoTest : TPinResult::NotChecked);
}

TRunRecord MakeRecord(const TTestOutcome& o, const TRunContext& c) {
  TRunRecord r;
  FillCommon(r, o, c);
  r.Job = TJob::Test;
  r.Verdict = VerdictOf(o.Verdict);
  if (o.Programmer) {
    r.Serial = CleanText(o.Programmer->Serial);
    r.ProgrammerVersion = o.Programmer->Version;
    r.SysCode = o.Programmer->SysCode;
  }
  r.PowerIndex = o.PowerIndex;
  r.Voltage = o.Voltage;
  r.Tolerance = o.Tolerance;
  for (const TPinOutcome& p : o.Pins) {
    if (p.Pin == 0) continue;
    r.Pins.push_back({p.Pin, CleanText(p.Line), CleanText(p.Label), JudgedIcon(p.Result),
                      p.Passed(), PinResultName(p.Result)});
  }
  int seq = 0;
  for (const TReading& rd : o.Readings) {
    TStoredReading s;
    s.Seq = seq++;
    s.Command = rd.Command;
    if (rd.Channel >= 0) s.Channel = rd.Channel;
    s.DriveWord = rd.DriveWord;
    s.Centivolts = rd.Centivolts;
    s.Pin = rd.Pin;
    if (rd.Limits) {
      s.Low = rd.Limits->Low;
      s.High = rd.Limits->High;
    }
    s.Passed = rd.Passed;
    r.Readings.push_back(s);
  }
  if (!o.Leds.empty()) r.Leds = {o.Leds.back()[0], o.Leds.back()[1]};
  // Every run judges by a table; an outcome made by hand may name none.
  if (!o.Limits.Sha256.empty()) {
    r.LimitsName = CleanText(o.Limits.Name);
    r.LimitsVersion = CleanText(o.Limits.Version);
    r.LimitsSha256 = CleanText(o.Limits.Sha256);
  }
  return r;
}

TRunRecord MakeRecord(const TUpdateOutcome& o, const TRunContext& c) {
  TRunRecord r;
  FillCommon(r, o, c);
  r.Job = TJob::Update;
  r.Verdict = VerdictOf(o.Verdict);
  if (o.Serial) r.Serial = CleanText(*o.Serial);
  if (o.VersionBefore) r.VersionBefore = *o.VersionBefore;
  if (o.VersionAfter) r.VersionAfter = *o.VersionAfter;
  r.CarriedVersion = o.CarriedVersion;
  r.CarriedInfo = CleanText(o.CarriedInfo);
  r.CarriedEndOffset = o.CarriedEndOffset;
  if (!o.CarriedSha256.empty()) r.CarriedSha256 = CleanText(o.CarriedSha256);
  r.BlocksTotal = o.BlocksTotal;
  r.BlocksWritten = o.BlocksWritten;
  r.Forced = o.Forced;
  return r;
}

std::string JobName(const TRunRecord& run) {
  return run.UnknownJob.empty() ? std::string(JobName(run.Job)) : run.UnknownJob;
}

std::string VerdictName(const TRunRecord& run) {
  return run.UnknownVerdict.empty() ? std::string(VerdictName(run.Verdict)) : run.UnknownVerdict;
}

std::string BundleNameAndVersion(const std::string& name, std::int64_t version) {
  return name + " v" + std::to_string(version);
}

std::string BundleLabel(const TBundleId& b) {
  return BundleNameAndVersion(b.Name, b.Version) + " (" + b.Sha256.substr(0, 12) + ")";
}

std::string LimitsLabel(const TRunRecord& run) {
  if (!run.LimitsName) return "";
  std::string label = *run.LimitsName;
  if (run.LimitsVersion) label += " " + *run.LimitsVersion;
  if (run.LimitsSha256 && !run.LimitsSha256->empty())
    label += " (" + run.LimitsSha256->substr(0, 12) + ")";
  return label;
}

std::string ThisProgramVersion() {
  return ProgramVersion;
}

std::string IsoTime(std::int64_t utcMs) {
  using namespace std::chrono;
  const sys_time<milliseconds> t{milliseconds(utcMs)};
  const auto day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss hms(t - day);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                int(hms.minutes().count()), int(hms.seconds().count()),
                int(hms.subseconds().count()));
  return buf;
}

}  // namespace kiv::results
