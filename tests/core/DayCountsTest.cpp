// Today's figures: since local midnight, a programmer's first run decides its first pass.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "DayCounts.h"

using namespace kiv;

namespace {

// The tests see the days of a fixed zone, whatever the machine's.
struct TZone {
  explicit TZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) Old = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TZone() {
    if (Old.empty())
      unsetenv("TZ");
    else
      setenv("TZ", Old.c_str(), 1);
    tzset();
  }
  std::string Old;
};

constexpr std::int64_t Hour = 3600000;
constexpr std::int64_t MidnightUtc = 1765843200000;  // 2025-12-16 00:00 UTC

}  // namespace

TEST(DayCounts, TheDayStartsAtLocalMidnight) {
  TZone zone("CET-1");  // UTC+1 all year
  EXPECT_EQ(LocalDayStartMs(MidnightUtc + 5 * Hour), MidnightUtc - Hour);
  EXPECT_EQ(LocalDayStartMs(MidnightUtc - Hour), MidnightUtc - Hour);
  EXPECT_EQ(LocalDayStartMs(MidnightUtc - Hour - 1), MidnightUtc - 25 * Hour);
}

TEST(DayCounts, CountedForTodayAndStartedAfreshTomorrow) {
  TZone zone("UTC0");
  std::int64_t now = MidnightUtc + 10 * Hour;
  TMemoryCounts counts([&] { return now; });
  // Out of order, as lanes end: KP-2's earlier run failed, so it did not pass first time.
  counts.Shown({MidnightUtc + 9 * Hour, "KP-1", TLaneVerdict::Pass});
  counts.Shown({MidnightUtc + 8 * Hour, "KP-2", TLaneVerdict::Pass});
  counts.Shown({MidnightUtc + 7 * Hour, "KP-2", TLaneVerdict::Fail});
  counts.Shown({MidnightUtc + 9 * Hour, "", TLaneVerdict::Error});
  counts.Shown({MidnightUtc - Hour, "KP-3", TLaneVerdict::Pass});  // yesterday's
  // An update alone is a run, but no test: KP-4 is not a programmer tested.
  counts.Shown({MidnightUtc + 6 * Hour, "KP-4", TLaneVerdict::Pass, false});
  TDayCounts c = counts.Today();
  EXPECT_EQ(c.Runs, 5);
  EXPECT_EQ(c.Passed, 3);
  EXPECT_EQ(c.Failed, 1);
  EXPECT_EQ(c.Errors, 1);
  EXPECT_EQ(c.Programmers, 2);  // the one that never named itself is none
  EXPECT_EQ(c.FirstPassed, 1);
  EXPECT_EQ(c.FinalPassed, 2);  // KP-2's last test passed
  EXPECT_EQ(c.YieldPercent(), 50);

  now += 15 * Hour;  // past midnight
  c = counts.Today();
  EXPECT_EQ(c.Runs, 0);
  EXPECT_EQ(c.YieldPercent(), std::nullopt);

  // Rounded down: 2 of 3 is 66 %, never shown better than it is.
  TDayTally t(0);
  for (const char* s : {"a", "b", "c"})
    t.Add({1, s, std::string(s) == "c" ? TLaneVerdict::Fail : TLaneVerdict::Pass});
  EXPECT_EQ(t.Counts().YieldPercent(), 66);
}
