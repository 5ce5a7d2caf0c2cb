// The watch list over every programmer, on both databases: a store with spread and drift put on a
// handful of programmers, judged against numpy's reading of every row, from the store's trends,
// from the runs, and after the trends of an existing store were built. On the same store, the
// control charts' points against numpy's subgroups of the real runs.
//
// The store holds 10,000 runs here; KIV_WATCH_RUNS=100000 makes the full-size store (a few
// minutes on PostgreSQL).

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <tuple>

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

constexpr std::int64_t T0 = 1765843200000;  // 2025-12-16 00:00 UTC
constexpr int RunsEach = 100;

int RunsInAll() {
  const char* given = std::getenv("KIV_WATCH_RUNS");
  const int runs = given ? std::atoi(given) : 10000;
  return std::max(100 * RunsEach, runs) / RunsEach * RunsEach;
}

// Each programmer's runs, a run every 3 minutes on the line: 480 runs a day, a month of them
// here, ten months in the full-size store (more days than a chart draws).
std::int64_t StartOf(int programmers, int p, int k) {
  return T0 + (std::int64_t(k) * programmers + p) * 180000;
}

// Which programmers drift, on which reading (its pin and its window's low limit) and by how much
// over their runs; and which spread widely without moving.
struct TDrift {
  int Programmer, Pin, Low, By;
};
const TDrift Drifts[] = {
    {3, 9, 310, 16},    // MISO driven high creeping up to its high limit
    {11, 2, 310, -16},  // VCC sagging to its low limit
    {29, 4, 1150, 66},  // the high voltage rising
    {61, 5, -20, 14},   // RESET driven low: a line left low creeping up
    {97, 7, 310, -15},  // SCK falling toward its low limit, stuck now and then
};
const std::set<int> Spread = {5, 13, 37, 71, 89};

std::string SerialOf(int p) {
  return "KP-" + std::to_string(10000 + p);
}

std::vector<TRunRecord> Runs(int programmers) {
  std::vector<TRunRecord> runs;
  runs.reserve(std::size_t(programmers) * RunsEach);
  std::mt19937 random(26);
  const auto noise = [&random](int width) {
    return int(random() % unsigned(width + 1)) - width / 2;
  };
  for (int p = 0; p < programmers; ++p) {
    for (int k = 0; k < RunsEach; ++k) {
      TRunRecord r = MakeRecord(test::SampleTest(SerialOf(p), StartOf(programmers, p, k)),
                                {"station-" + std::to_string(p % 3), "1.0.0"});
      r.Port = "/dev/ttyACM" + std::to_string(p % 4);
      for (TStoredReading& rd : r.Readings) {
        const int width = *rd.High - *rd.Low;
        int cv = rd.Centivolts + noise(Spread.contains(p) ? width / 3 : width / 8);
        for (const TDrift& d : Drifts)
          if (d.Programmer == p && d.Pin == rd.Pin && d.Low == *rd.Low)
            cv += d.By * k / (RunsEach - 1);
        if (random() % 400 == 0 || (p == 97 && k % 7 == 0)) cv = *rd.Low > 0 ? 0 : 330;  // stuck
        rd.Centivolts = cv;
      }
      runs.push_back(std::move(r));
    }
  }
  return runs;
}

using TNamed = std::tuple<std::string, TReadingKey, std::int64_t, double, double, bool>;

class WatchTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgresql") {
      if (!test::PgUri())
        GTEST_SKIP() << "no PostgreSQL server: set KIV_TEST_PG_URI (scripts/test.sh starts one)";
      Schema = "w" + std::to_string(::getpid());
      Location = test::FreshSchema(Schema);
    } else {
      Location = Dir / "results.db";
    }
  }
  void TearDown() override {
    if (!Schema.empty()) RawSql(test::PgUri(), {"DROP SCHEMA " + Schema + " CASCADE"});
  }

  // numpy's watch list over every row of the readings table.
  std::set<TNamed> Brute() {
    const std::vector<std::string> rows = RawSql(
        Location,
        {"SELECT runs.serial || ' ' || CAST(readings.command AS TEXT) || ' ' || "
         "CAST(readings.pin AS TEXT) || ' ' || CAST(readings.drive_word AS TEXT) || ' ' || "
         "CAST(low AS TEXT) || ' ' || CAST(high AS TEXT) || ' ' || CAST(centivolts AS TEXT) "
         "FROM readings JOIN runs ON runs.id = readings.run_id WHERE runs.job = 'test' AND "
         "low IS NOT NULL AND high IS NOT NULL ORDER BY runs.started_ms, runs.id, readings.seq"});
    {
      std::ofstream out(Dir / "readings.txt");
      for (const std::string& row : rows)
        out << row << "\n";
    }
    const std::string command = std::string(KIV_PYTHON) + " " + KIV_BRUTE_WATCH + " " +
                                (Dir / "readings.txt") + " " + (Dir / "watch.txt");
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::set<TNamed> named;
    std::ifstream in(Dir / "watch.txt");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream cells(line);
      std::string serial, kind;
      TReadingKey k;
      std::int64_t runs = 0;
      double before = 0, now = 0;
      cells >> serial >> k.Command >> k.Pin >> k.DriveWord >> k.Low >> k.High >> runs >> before >>
          now >> kind;
      named.insert({serial, k, runs, before, now, kind == "drift"});
    }
    return named;
  }

  // numpy's control chart of one reading's rows: by day up to the period's last day, or in groups
  // of runsEach.
  void SameChart(const TControlChart& c, int runsEach, std::int64_t lastDay,
                 const std::string& serialLike = "") {
    SCOPED_TRACE(::testing::Message() << "chart of pin " << c.Key.Pin << " by "
                                      << (runsEach ? std::to_string(runsEach) : "day"));
    const TReadingKey& k = c.Key;
    const std::vector<std::string> rows = RawSql(
        Location,
        {"SELECT CAST(runs.started_ms AS TEXT) || ' ' || CAST(centivolts AS TEXT) FROM readings "
         "JOIN runs ON runs.id = readings.run_id WHERE runs.job = 'test' AND command = " +
         std::to_string(k.Command) + " AND readings.pin = " + std::to_string(k.Pin) +
         " AND drive_word = " + std::to_string(k.DriveWord) +
         " AND low = " + std::to_string(k.Low) + " AND high = " + std::to_string(k.High) +
         (serialLike.empty() ? "" : " AND lower(runs.serial) LIKE '" + serialLike + "'") +
         " ORDER BY runs.started_ms, runs.id, readings.seq"});
    {
      std::ofstream out(Dir / "chart.txt");
      for (const std::string& row : rows)
        out << row << "\n";
    }
    const std::string command =
        std::string(KIV_PYTHON) + " " + KIV_BRUTE_CHART + " " + (Dir / "chart.txt") + " " +
        (Dir / "points.txt") + " " + (runsEach ? std::to_string(runsEach) : "day") + " " +
        std::to_string(k.Low) + " " + std::to_string(k.High) + " " + std::to_string(lastDay);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<std::string> lines;
    std::ifstream in(Dir / "points.txt");
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    ASSERT_EQ(lines.size(), c.Points.size() + 1);
    double centre = 0, sigma = 0;
    std::istringstream(lines.back()) >> centre >> sigma;
    EXPECT_NEAR(c.Centre, centre, 1e-6);
    EXPECT_NEAR(c.Sigma, sigma, 1e-6);
    for (std::size_t i = 0; i < c.Points.size(); ++i) {
      std::int64_t from = 0, count = 0, stuck = 0;
      double mean = 0;
      std::istringstream(lines[i]) >> from >> count >> mean >> stuck;
      const TControlPoint& p = c.Points[i];
      EXPECT_EQ(std::tuple(p.FromMs, p.Count, p.Stuck), std::tuple(from, count, stuck)) << i;
      EXPECT_NEAR(p.Mean, mean, 1e-6) << i;
      const double error = count ? 3 * sigma / std::sqrt(double(count)) : 0;
      if (count) {
        EXPECT_NEAR(p.Lower, centre - error, 1e-6) << i;
        EXPECT_NEAR(p.Upper, centre + error, 1e-6) << i;
      }
    }
  }

  static std::set<TNamed> Named(const TSummary& s) {
    std::set<TNamed> named;
    for (const TWatch& w : WatchList(s))
      named.insert({w.Serial, w.Key, w.Runs, w.Before, w.Now, w.Drifting});
    return named;
  }

  test::TTempDir Dir;
  std::string Location, Schema;
};

}  // namespace

TEST_P(WatchTest, NamesEveryDriftingProgrammerAndNoHealthyOneAsNumpyDoes) {
  const int programmers = RunsInAll() / RunsEach;
  TStore::Open(Location)->WriteAll(Runs(programmers));
  const std::set<TNamed> brute = Brute();

  // numpy names the drifting programmers, each on the reading that drifts, and no other.
  std::set<std::string> drifting, named;
  for (const TDrift& d : Drifts)
    drifting.insert(SerialOf(d.Programmer));
  for (const auto& n : brute) {
    named.insert(std::get<0>(n));
    EXPECT_TRUE(std::get<5>(n)) << std::get<0>(n);
  }
  ASSERT_EQ(named, drifting);
  ASSERT_EQ(brute.size(), std::size(Drifts));

  auto store = TStore::Open(Location);
  const TSummary all = store->Summarise({});
  EXPECT_TRUE(all.TrendsFromStore);
  // Only the few that may be near a limit are read.
  EXPECT_LT(all.Trends.size(), std::size_t(programmers));
  EXPECT_EQ(Named(all), brute);
  // Each drifting programmer is watched and drawn in the readings' charts.
  ASSERT_GE(all.Watched.size(), std::size(Drifts));
  const std::vector<TWatch> list = WatchList(all);
  for (const TWatch& w : list) {
    EXPECT_EQ(w.Judged, TrendRuns);
    EXPECT_NEAR(std::abs(double(w.Limit) - w.Now), w.Margin * double(w.Key.High - w.Key.Low), 1e-9);
  }

  // A filter the trends cannot answer reads the runs, to the same list.
  const TSummary read = store->Summarise({.SinceMs = T0});
  EXPECT_FALSE(read.TrendsFromStore);
  EXPECT_EQ(Named(read), brute);

  // The trends of a store made before them are built at its first opening, with progress, to
  // the rows the store kept run by run.
  std::string rows = "SELECT serial";
  for (const char* c : {"command", "pin", "drive_word", "low", "high", "n", "near", "near_bits"})
    rows += std::string(" || ' ' || CAST(") + c + " AS TEXT)";
  for (const char* ring : {"f", "l"})
    for (int i = 0; i < TrendRuns; ++i)
      rows +=
          std::string(" || ' ' || COALESCE(CAST(") + ring + std::to_string(i) + " AS TEXT), '-')";
  rows += " FROM reading_trends ORDER BY 1";
  const std::vector<std::string> kept = RawSql(Location, {rows});
  EXPECT_EQ(kept.size(), std::size_t(programmers) * all.Readings.size());
  store.reset();
  RawSql(Location, {"DELETE FROM reading_trends",
                    "UPDATE reading_trends_built SET done = 0, upto = (SELECT MAX(id) FROM runs)"});
  std::vector<std::pair<std::int64_t, std::int64_t>> told;
  TStoreOptions options;
  options.ReadOnly = true;
  options.Progress = [&](std::int64_t done, std::int64_t all) { told.emplace_back(done, all); };
  const TSummary built = TStore::Open(Location, options)->Summarise({});
  ASSERT_GE(told.size(), 2u);
  const std::int64_t runs = programmers * RunsEach;
  EXPECT_EQ(told.back().first, runs);
  EXPECT_EQ(told.back().second, runs);
  EXPECT_TRUE(built.TrendsFromStore);
  EXPECT_EQ(Named(built), brute);
  EXPECT_EQ(RawSql(Location, {rows}), kept);
}

// The control charts of the readings of lowest Cpk: subgroups of a day from the totals and from
// the runs, and of runs in a row, each point as numpy makes it of the rows.
TEST_P(WatchTest, ControlChartsPlotTheRealRunsAsNumpyGroupsThem) {
  const int programmers = RunsInAll() / RunsEach;
  TStore::Open(Location)->WriteAll(Runs(programmers));
  auto store = TStore::Open(Location);
  const TSummary days = store->Summarise({});
  ASSERT_EQ(days.Charts.size(), 2u);
  ASSERT_TRUE(days.ToMs);
  const std::int64_t lastDay = (*days.ToMs - 1) / DayMs;
  std::int64_t stuck = 0;
  for (const TChartData& data : days.Charts) {
    EXPECT_TRUE(data.FromTotals);
    const TControlChart c = ControlChartOf(data);
    ASSERT_GE(c.Points.size(), 20u);
    EXPECT_LE(c.Points.size(), 250u);
    SameChart(c, 0, lastDay);
    stuck += c.Stuck;
  }
  EXPECT_GT(stuck, 0);  // shown apart, and left out of the points

  // A filter the totals cannot answer: the days read from the runs.
  const TSummary read = store->Summarise({.Serial = "kp-1000*"});
  ASSERT_EQ(read.Charts.size(), 2u);
  EXPECT_FALSE(read.Charts[0].FromTotals);
  SameChart(ControlChartOf(read.Charts[0]), 0, (*read.ToMs - 1) / DayMs, "kp-1000%");

  // Subgroups of five runs in a row, the newest 250 of them.
  TSummaryLimits fives;
  fives.ChartRuns = 5;
  const TSummary runs = store->Summarise({}, fives);
  ASSERT_EQ(runs.Charts.size(), 2u);
  for (const TChartData& data : runs.Charts) {
    const TControlChart c = ControlChartOf(data);
    EXPECT_EQ(c.Points.size(), 250u);
    SameChart(c, 5, lastDay);
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, WatchTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });
