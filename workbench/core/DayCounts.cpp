#include "DayCounts.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace kiv {

std::optional<int> TDayCounts::YieldPercent() const {
  return TYieldCount::Percent(FirstPassed, Programmers);
}

std::int64_t NowUtcMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

// Midnight in UTC, for a time the system cannot convert to local time.
std::int64_t UtcDayStartMs(std::int64_t ms) {
  constexpr std::int64_t day = 86'400'000;
  return ms - ((ms % day) + day) % day;
}

// The calendar fields of utcMs's whole second, local or in UTC; nullopt where the system cannot
// convert it.
std::optional<std::tm> Calendar(std::int64_t utcMs, bool local) {
  // localtime and gmtime hand out a buffer of their own; the lock keeps two callers from sharing
  // it.
  static std::mutex lock;
  const std::time_t t = static_cast<std::time_t>(utcMs / 1000 - (utcMs % 1000 < 0 ? 1 : 0));
  std::lock_guard<std::mutex> guard(lock);
  const std::tm* fields = local ? std::localtime(&t) : std::gmtime(&t);
  if (!fields) return std::nullopt;
  return *fields;
}

}  // namespace

std::string LocalTimeText(std::int64_t utcMs) {
  std::optional<std::tm> at = Calendar(utcMs, true);
  if (!at) at = Calendar(utcMs, false);
  if (!at) return "?";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &*at);
  return text;
}

std::int64_t LocalDayStartMs(std::int64_t utcMs) {
  const std::optional<std::tm> today = Calendar(utcMs, true);
  if (!today) return UtcDayStartMs(utcMs);
  std::tm local = *today;
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  local.tm_isdst = -1;  // whatever the clocks said at midnight
  const std::time_t midnight = std::mktime(&local);
  if (midnight == static_cast<std::time_t>(-1)) return UtcDayStartMs(utcMs);
  return static_cast<std::int64_t>(midnight) * 1000;
}

void TDayTally::Add(const TCountedRun& run) {
  if (run.StartedMs < DayStart) return;
  ++Totals.Runs;
  switch (run.Verdict) {
    case TLaneVerdict::Pass:
      ++Totals.Passed;
      break;
    case TLaneVerdict::Fail:
      ++Totals.Failed;
      break;
    case TLaneVerdict::Error:
      ++Totals.Errors;
      break;
  }
  if (run.Serial.empty() || !run.Tested) return;
  const TEnd end{run.StartedMs, run.Verdict};
  const auto [at, fresh] = Tests.try_emplace(run.Serial, end, end);
  if (fresh) return;
  // Of runs that started at the same millisecond, the one told first stays first and the one
  // told last is last.
  if (run.StartedMs < at->second.first.StartedMs) at->second.first = end;
  if (run.StartedMs >= at->second.second.StartedMs) at->second.second = end;
}

TDayCounts TDayTally::Counts() const {
  TDayCounts c = Totals;
  TYieldCount y;
  for (const auto& [serial, ends] : Tests)
    y.Add(ends.first.Verdict == TLaneVerdict::Pass, ends.second.Verdict == TLaneVerdict::Pass);
  c.Programmers = static_cast<int>(y.Programmers);
  c.FirstPassed = static_cast<int>(y.FirstPass);
  c.FinalPassed = static_cast<int>(y.Final);
  return c;
}

TMemoryCounts::TMemoryCounts(TNow now) : Now(std::move(now)), Tally(LocalDayStartMs(Now())) {}

void TMemoryCounts::Roll() {
  const std::int64_t day = LocalDayStartMs(Now());
  if (day != Tally.Day()) Tally = TDayTally(day);
}

void TMemoryCounts::Shown(const TCountedRun& run) {
  Roll();
  Tally.Add(run);
}

TDayCounts TMemoryCounts::Today() {
  Roll();
  return Tally.Counts();
}

std::optional<std::int64_t> ParseDate(const std::string& text, bool endOfDay) {
  using namespace std::chrono;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char tail = 0;
  int used = 0;
  bool dayOnly = false;
  if (text.size() == 10 && std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) == 3 &&
      used == 10) {
    dayOnly = true;
  } else if (text.size() == 20 &&
             std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &y, &mo, &d, &h, &mi, &s,
                         &tail, &used) == 7 &&
             used == 20 && tail == 'Z') {
    if (h > 23 || mi > 59 || s > 59) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Digits only where digits belong: sscanf would take a sign or blanks.
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  if (text[4] != '-' || text[7] != '-') return std::nullopt;
  if (!dayOnly)
    for (std::size_t i : {11u, 12u, 14u, 15u, 17u, 18u})
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
  const year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
  if (!ymd.ok()) return std::nullopt;
  sys_days when{ymd};
  if (dayOnly && endOfDay) when += days(1);
  const auto t = sys_seconds(when) + hours(h) + minutes(mi) + seconds(s);
  return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

}  // namespace kiv
