// A station's figures of the day from the store: a restart does not reset them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "Recorder.h"
#include "SampleOutcomes.h"
#include "StoreCounts.h"
#include "TempDir.h"

using namespace kiv;
using namespace kiv::results;

namespace {

constexpr std::int64_t Hour = 3600000;
constexpr std::int64_t T0 = 1765843200000;  // 2025-12-16 00:00 UTC

}  // namespace

TEST(StoreCounts, TodaysJobsOfThisStationAsTheirTilesShowedThem) {
  setenv("TZ", "UTC0", 1);
  tzset();
  test::TTempDir dir;
  const std::string db = dir / "results.db";
  {
    TRecorder r(db, {}, {"bench-1", ""});
    // An update+test job: the update written, the test right after it on the same port. One run.
    TUpdateOutcome update = test::SampleUpdate("KP-1", T0 + 8 * Hour, true);
    TTestOutcome after = test::SampleTest("KP-1", T0 + 8 * Hour + update.DurationMs + 5, "SCK");
    after.Port = update.Port;
    r.Record(update);
    r.Record(after);
    r.Record(test::SampleTest("KP-1", T0 + 9 * Hour));  // its second run passed
    r.Record(test::SampleTest("KP-2", T0 + 9 * Hour));
    r.Record(test::SampleFailedTest("COM3", T0 + 10 * Hour, "Can't connect to Programmer"));
    r.Record(test::SampleUpdate("KP-3", T0 + 10 * Hour, false));  // up to date, alone
    r.Record(test::SampleTest("KP-9", T0 - Hour));                // yesterday
    TRecorder other(db, {}, {"bench-2", ""});
    other.Record(test::SampleTest("KP-8", T0 + 9 * Hour));  // another station's
  }
  TStoreCounts counts(db, "bench-1", [] { return T0 + 12 * Hour; });
  EXPECT_EQ(counts.Problem(), std::nullopt);
  TDayCounts c = counts.Today();
  EXPECT_EQ(c.Runs, 5);
  EXPECT_EQ(c.Passed, 3);
  EXPECT_EQ(c.Failed, 1);
  EXPECT_EQ(c.Errors, 1);
  EXPECT_EQ(c.Programmers, 3);  // KP-1, KP-2, KP-3; the one that never answered is none
  EXPECT_EQ(c.FirstPassed, 2);  // KP-1's first job failed

  // A run shown counts at once, before its record is written.
  counts.Shown({T0 + 12 * Hour, "KP-4", TLaneVerdict::Pass});
  EXPECT_EQ(counts.Today().Runs, 6);

  // No store yet: nothing counted, nothing wrong. A file that is no store: said in one line.
  EXPECT_EQ(TStoreCounts(dir / "none.db", "bench-1").Problem(), std::nullopt);
  test::WriteText(dir / "junk.db", "not a database at all, but long enough to be looked at....");
  TStoreCounts junk(dir / "junk.db", "bench-1");
  ASSERT_TRUE(junk.Problem());
  EXPECT_NE(junk.Problem()->find("Today's runs not read from SQLite database"), std::string::npos)
      << *junk.Problem();
  EXPECT_EQ(junk.Today().Runs, 0);
}
