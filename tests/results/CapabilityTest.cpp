// Capability counted over every reading, on both databases: against a brute-force count by numpy
// over every row, from the store's running totals and from the runs alike, and after the totals
// of an existing store were built.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "Analytics.h"
#include "RawSql.h"
#include "Recorder.h"
#include "SampleOutcomes.h"
#include "Store.h"
#include "TempDir.h"

using namespace kiv;
using namespace kiv::results;
using kiv::test::RawSql;

namespace {

constexpr std::int64_t T0 = 1765843200000;       // 2025-12-16 00:00 UTC
constexpr int Programmers = 50, RunsEach = 200;  // 10,000 runs, 23 readings each

// Spread on every reading, a few programmers drifting, a line stuck now and then, and a few
// readings in the marginal band: a sample of them would miss most of it.
std::vector<TRunRecord> Runs() {
  std::vector<TRunRecord> runs;
  std::mt19937 random(26);
  const auto next = [&random](int n) { return int(random() % unsigned(n)); };
  for (int p = 0; p < Programmers; ++p) {
    const std::string serial = "KP-" + std::to_string(1000 + p);
    const bool drifts = p % 20 == 3;
    for (int k = 0; k < RunsEach; ++k) {
      const std::int64_t at = T0 + (std::int64_t(k) * Programmers + p) * 37000;
      TRunRecord r =
          MakeRecord(test::SampleTest(serial, at), {"station-" + std::to_string(p % 3), "1.0.0"});
      r.Port = "/dev/ttyACM" + std::to_string(p % 4);
      for (TStoredReading& rd : r.Readings) {
        const int width = *rd.High - *rd.Low;
        int cv = rd.Centivolts + next(width / 4 + 1) - width / 8;
        if (drifts && rd.Pin == 2) cv += k / 20;        // toward VCC's high limit
        if (next(400) == 0) cv = rd.Low > 0 ? 0 : 330;  // stuck
        if (next(100) == 0) cv = *rd.High - 1;          // marginal
        rd.Centivolts = cv;
      }
      runs.push_back(std::move(r));
    }
  }
  return runs;
}

struct TBrute {
  std::int64_t Count = 0, Stuck = 0;
  double Mean = 0, Sd = 0, Marginal = 0;
  std::optional<double> Cpk;
};

class CapabilityTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgresql") {
      if (!test::PgUri())
        GTEST_SKIP() << "no PostgreSQL server: set KIV_TEST_PG_URI (scripts/test.sh starts one)";
      Schema = "c" + std::to_string(::getpid());
      Location = test::FreshSchema(Schema);
    } else {
      Location = Dir / "results.db";
    }
  }
  void TearDown() override {
    if (!Schema.empty()) RawSql(test::PgUri(), {"DROP SCHEMA " + Schema + " CASCADE"});
  }

  // numpy's count over every row of the readings table.
  std::map<TReadingKey, TBrute> Brute() {
    const std::vector<std::string> rows =
        RawSql(Location, {"SELECT CAST(readings.command AS TEXT) || ' ' || "
                          "CAST(readings.pin AS TEXT) || ' ' || "
                          "CAST(readings.drive_word AS TEXT) || ' ' || CAST(low AS TEXT) || ' ' "
                          "|| CAST(high AS TEXT) || ' ' || CAST(centivolts AS TEXT) FROM readings "
                          "JOIN runs ON runs.id = readings.run_id WHERE runs.job = 'test' AND "
                          "low IS NOT NULL AND high IS NOT NULL"});
    {
      std::ofstream out(Dir / "readings.txt");
      for (const std::string& row : rows)
        out << row << "\n";
    }
    const std::string command = std::string(KIV_PYTHON) + " " + KIV_BRUTE + " " +
                                (Dir / "readings.txt") + " " + (Dir / "brute.txt");
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::map<TReadingKey, TBrute> brute;
    std::ifstream in(Dir / "brute.txt");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream cells(line);
      TReadingKey k;
      TBrute b;
      std::string cpk;
      cells >> k.Command >> k.Pin >> k.DriveWord >> k.Low >> k.High >> b.Count >> b.Mean >> b.Sd >>
          cpk >> b.Marginal >> b.Stuck;
      if (cpk != "-") b.Cpk = std::stod(cpk);
      brute[k] = b;
    }
    return brute;
  }

  static void Same(const std::map<TReadingKey, TReadingTotals>& got,
                   const std::map<TReadingKey, TBrute>& brute) {
    ASSERT_EQ(got.size(), brute.size());
    for (const auto& [key, b] : brute) {
      SCOPED_TRACE(::testing::Message() << "reading " << key.Command << " pin " << key.Pin
                                        << " drive " << key.DriveWord);
      ASSERT_TRUE(got.contains(key));
      const TCapability c = CapabilityOf(key, got.at(key));
      EXPECT_EQ(c.Count, b.Count);
      EXPECT_EQ(got.at(key).Stuck, b.Stuck);
      EXPECT_NEAR(c.Mean, b.Mean, 5e-4);
      EXPECT_NEAR(c.Sd, b.Sd, 5e-4);
      EXPECT_NEAR(c.Marginal, b.Marginal, 1e-6);
      ASSERT_EQ(c.Cpk.has_value(), b.Cpk.has_value());
      if (c.Cpk) {
        EXPECT_NEAR(*c.Cpk, *b.Cpk, 5e-4);
      }
    }
  }

  test::TTempDir Dir;
  std::string Location, Schema;
};

}  // namespace

TEST_P(CapabilityTest, EveryReadingCountedAsNumpyCountsIt) {
  TStore::Open(Location)->WriteAll(Runs());
  const std::map<TReadingKey, TBrute> brute = Brute();
  ASSERT_GE(brute.size(), 10u);  // readings told apart by what was driven and their window
  std::int64_t stuck = 0, marginal = 0;
  for (const auto& [key, b] : brute) {
    stuck += b.Stuck;
    marginal += b.Marginal > 0;
  }
  ASSERT_GT(stuck, 0);
  ASSERT_EQ(marginal, std::int64_t(brute.size()));

  auto store = TStore::Open(Location);
  const TSummary all = store->Summarise({});
  EXPECT_TRUE(all.FromTotals);
  EXPECT_EQ(all.TestRuns, Programmers * RunsEach);
  Same(all.Readings, brute);

  // A filter the totals cannot answer reads the runs, to the same figures.
  const TSummary read = store->Summarise({.Serial = "kp-*"});
  EXPECT_FALSE(read.FromTotals);
  Same(read.Readings, brute);

  // A station and whole days are answered by the totals, as a count of the runs says.
  const TFilter part{.SinceMs = T0 + DayMs, .UntilMs = T0 + 3 * DayMs, .Station = "STATION-1"};
  TFilter runs = part;
  runs.Serial = "KP-*";
  const TSummary fromTotals = store->Summarise(part), fromRuns = store->Summarise(runs);
  EXPECT_TRUE(fromTotals.FromTotals);
  EXPECT_FALSE(fromRuns.FromTotals);
  ASSERT_EQ(fromTotals.Readings.size(), brute.size());
  for (const auto& [key, t] : fromRuns.Readings) {
    const TReadingTotals& u = fromTotals.Readings.at(key);
    EXPECT_EQ(
        std::tuple(t.Count, t.Sum, t.Squares, t.Least, t.Most, t.Marginal, t.Outside, t.Stuck),
        std::tuple(u.Count, u.Sum, u.Squares, u.Least, u.Most, u.Marginal, u.Outside, u.Stuck));
  }
}

// A store made before the totals: the first opening builds them, in batches, and says how far.
TEST_P(CapabilityTest, TotalsOfAnExistingStoreAreBuiltWithProgress) {
  TStore::Open(Location)->WriteAll(Runs());
  // As the step that made the totals leaves a store that held runs: none added up yet.
  RawSql(Location, {"DELETE FROM reading_days",
                    "UPDATE reading_days_built SET done = 0, upto = (SELECT MAX(id) FROM runs)"});
  // Readers too: the totals are built before the first report.
  std::vector<std::pair<std::int64_t, std::int64_t>> told;
  TStoreOptions options;
  options.ReadOnly = true;
  options.Progress = [&](std::int64_t done, std::int64_t all) { told.emplace_back(done, all); };
  auto store = TStore::Open(Location, options);
  ASSERT_GE(told.size(), 2u);
  EXPECT_EQ(told.back().first, told.back().second);
  EXPECT_EQ(told.back().second, Programmers * RunsEach);
  for (std::size_t i = 1; i < told.size(); ++i)
    EXPECT_GT(told[i].first, told[i - 1].first);
  const TSummary s = store->Summarise({});
  EXPECT_TRUE(s.FromTotals);
  Same(s.Readings, Brute());
  // A second opening finds them built.
  told.clear();
  TStore::Open(Location, options);
  EXPECT_TRUE(told.empty());
}

// A batch of the totals may take longer than a run's statements are given (a busy server, a large
// store): the store still opens, its totals whole, rather than giving up on the batch.
TEST_P(CapabilityTest, ABatchSlowerThanARunsStatementStillBuildsTheTotals) {
  if (GetParam() != "postgresql") GTEST_SKIP() << "SQLite bounds no statement";
  std::vector<TRunRecord> runs = Runs();
  runs.resize(100);
  TStore::Open(Location)->WriteAll(runs);
  // The totals' first write of the batch waits 5.5 s, once: past the 5 s a run's statement has.
  RawSql(Location,
         {"DELETE FROM reading_days",
          "UPDATE reading_days_built SET done = 0, upto = (SELECT MAX(id) FROM runs)",
          "CREATE TABLE slept (n INTEGER)",
          "CREATE FUNCTION slow() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NOT EXISTS "
          "(SELECT 1 FROM slept) THEN INSERT INTO slept VALUES (1); PERFORM pg_sleep(5.5); END "
          "IF; RETURN NULL; END $$",
          "CREATE TRIGGER slow BEFORE INSERT ON reading_days FOR EACH STATEMENT EXECUTE FUNCTION "
          "slow()"});
  std::unique_ptr<TStore> store;
  ASSERT_NO_THROW(store = TStore::Open(Location));
  EXPECT_EQ(RawSql(Location, {"SELECT COUNT(*) FROM slept"}), std::vector<std::string>{"1"});
  const TSummary s = store->Summarise({});
  EXPECT_TRUE(s.FromTotals);
  Same(s.Readings, Brute());
}

INSTANTIATE_TEST_SUITE_P(Databases, CapabilityTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });
