// A station's figures of the day from the store: a restart does not reset them.

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <ctime>

#include "RawSql.h"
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
    TTestOutcome judged = test::SampleTest("KP-2", T0 + 9 * Hour + 1);
    judged.Limits = BuiltInLimits().Id;
    r.Record(judged);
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
  // KP-1 and KP-2: the one that never answered is none, KP-3's update alone no test.
  EXPECT_EQ(c.Programmers, 2);
  EXPECT_EQ(c.FirstPassed, 1);  // KP-1's first job failed
  EXPECT_EQ(c.FinalPassed, 2);  // and its second passed

  // Each port's last job, for a station that starts again: an update and its test as one job.
  const std::vector<TLastJob> last = counts.LastJobs();
  ASSERT_EQ(last.size(), 3u);
  EXPECT_EQ(last[0].Port, "/dev/ttyACM0");
  EXPECT_EQ(last[0].Job, TJob::Test);
  EXPECT_EQ(last[0].Run.Serial, "KP-2");
  EXPECT_EQ(last[0].LimitsSha256, BuiltInLimits().Id.Sha256);
  EXPECT_EQ(last[1].Port, "/dev/ttyACM1");
  EXPECT_EQ(last[1].Job, TJob::Update);
  EXPECT_EQ(last[1].Run.Serial, "KP-3");
  EXPECT_EQ(last[1].Run.Verdict, TLaneVerdict::Pass);
  EXPECT_EQ(last[1].ImageInfo, "KIV-PROG FW 4.7");
  EXPECT_EQ(last[1].ImageEndOffset, 27112);
  EXPECT_EQ(last[2].Port, "COM3");
  EXPECT_EQ(last[2].Run.Verdict, TLaneVerdict::Error);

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

// Where the store is a central server, the runs that wait in its spool are this station's too:
// with the server down at the start they are what is counted (never 0), and with it up a run
// found in both (forwarded while they were read) counts once.
TEST(StoreCounts, TheSpoolsRunsCountWhenTheCentralServerIsDownOrBehind) {
  setenv("TZ", "UTC0", 1);
  tzset();
  test::TTempDir dir;
  const std::string spool = dir / "Kiv-Spool.db";
  const auto run = [](const std::string& serial, std::int64_t at, const char* id) {
    TTestOutcome o = test::SampleTest(serial, at);
    o.RunId = std::string("00000000-0000-4000-8000-0000000000") + id;
    return o;
  };
  {
    TRecorder r(spool, {}, {"bench-1", ""});
    r.Record(run("KP-1", T0 + 8 * Hour, "01"));
    r.Record(run("KP-2", T0 + 9 * Hour, "02"));
    TRecorder other(spool, {}, {"bench-2", ""});
    other.Record(run("KP-8", T0 + 9 * Hour, "08"));  // another station's
  }
  const auto noon = [] { return T0 + 12 * Hour; };
  // Refused at once: nobody listens on port 1.
  const std::string down = "postgresql://127.0.0.1:1/kiv?connect_timeout=2";
  TStoreCounts counts(down, "bench-1", noon, spool);
  EXPECT_EQ(counts.Today().Runs, 2);
  EXPECT_EQ(counts.Today().Passed, 2);
  ASSERT_TRUE(counts.Problem());
  EXPECT_NE(counts.Problem()->find("Today's runs not read from PostgreSQL"), std::string::npos)
      << *counts.Problem();
  // A store in a file has no spool: the spool's file is not its business.
  EXPECT_EQ(TStoreCounts(dir / "none.db", "bench-1", noon, spool).Today().Runs, 0);

  if (!test::PgUri()) GTEST_SKIP() << "no PostgreSQL server: set KIV_TEST_PG_URI";
  const std::string schema = "counts" + std::to_string(::getpid());
  const std::string central = test::FreshSchema(schema);
  {
    TRecorder r(central, {}, {"bench-1", ""});
    r.Record(run("KP-1", T0 + 8 * Hour, "01"));  // forwarded, and still in the spool
    r.Record(run("KP-3", T0 + 10 * Hour, "03"));
  }
  TStoreCounts both(central, "bench-1", noon, spool);
  EXPECT_EQ(both.Problem(), std::nullopt);
  EXPECT_EQ(both.Today().Runs, 3);
  EXPECT_EQ(both.Today().Programmers, 3);
  test::RawSql(test::PgUri(), {"DROP SCHEMA " + schema + " CASCADE"});
}
