// The report's figures from a small store worked out by hand, on both databases; its binning and
// yield rules; and stored values no measurement can have.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <map>
#include <regex>
#include <sstream>

#include "Analytics.h"
#include "Export.h"
#include "HtmlReport.h"
#include "PinPlan.h"
#include "RawSql.h"
#include "Recorder.h"
#include "ReportJson.h"
#include "SampleOutcomes.h"
#include "Store.h"
#include "TempDir.h"

using namespace kiv;
using namespace kiv::results;
using kiv::test::RawSql;

namespace {

constexpr std::int64_t T0 = 1765843200000;  // 2025-12-16 00:00 UTC, a Tuesday
constexpr std::int64_t Hour = 3600000;

TRunRecord TestRun(const std::string& serial, int day, const std::string& station,
                   const std::string& port, int shift, bool fails = false) {
  // Ten minutes apart per programmer, so no two runs share a stretch of the spread sample.
  const std::int64_t at = T0 + day * DayMs + Hour + (serial.back() - 'A') * 600000;
  TTestOutcome o = test::SampleTest(serial, at, fails ? "MOSI" : "", shift);
  o.Port = port;
  return MakeRecord(o, {station, "1.0.0"});
}

TRunRecord UpdateRun(int day, TVerdict verdict) {
  TUpdateOutcome o =
      test::SampleUpdate("KP-U", T0 + day * DayMs + 2 * Hour, verdict == TVerdict::Written);
  TRunRecord r = MakeRecord(o, {"station-1", "1.0.0"});
  if (verdict == TVerdict::Failed) {
    r.Verdict = TVerdict::Failed;
    r.VersionAfter.reset();
    r.BlocksWritten = 12;
  }
  return r;
}

// Three programmers over three days:
//   KP-A  day 0 passed (station-1 ACM0), day 1 errors found     first pass only
//   KP-B  day 0 errors found (station-1 ACM1), day 2 passed     final only
//   KP-C  day 1 errors found (station-2 ACM0)                   neither
// VCC reads 331 + shift: 321, 341, 331, 331, 331 -> mean 331 cV, sd sqrt(200 / 4) = 7.071 cV,
// Cpk 19 / 21.213 = 0.8957 in its window 310..350.
// Updates: day 0 written v4.6 -> v4.7, day 1 up to date, day 2 failed while writing.
std::vector<TRunRecord> HandStore() {
  return {
      TestRun("KP-A", 0, "station-1", "/dev/ttyACM0", -10),
      TestRun("KP-B", 0, "station-1", "/dev/ttyACM1", 10, true),
      TestRun("KP-A", 1, "station-1", "/dev/ttyACM0", 0, true),
      TestRun("KP-C", 1, "station-2", "/dev/ttyACM0", 0, true),
      TestRun("KP-B", 2, "station-1", "/dev/ttyACM1", 0),
      UpdateRun(0, TVerdict::Written),
      UpdateRun(1, TVerdict::UpToDate),
      UpdateRun(2, TVerdict::Failed),
  };
}

// A number the SVG cannot take: nan or inf written out anywhere.
bool NotFinite(const std::string& html) {
  return std::regex_search(html, std::regex("[^A-Za-z](nan|inf)[^A-Za-z]", std::regex::icase));
}

class ReportTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgresql") {
      if (!test::PgUri())
        GTEST_SKIP() << "no PostgreSQL server: set KIV_TEST_PG_URI (scripts/test.sh starts one)";
      Schema = "r" + std::to_string(::getpid());
      Location = test::FreshSchema(Schema);
    } else {
      Location = Dir / "results.db";
    }
    Store = TStore::Open(Location);
  }

  void TearDown() override {
    Store.reset();
    if (!Schema.empty()) RawSql(test::PgUri(), {"DROP SCHEMA " + Schema + " CASCADE"});
  }

  test::TTempDir Dir;
  std::string Location, Schema;
  std::unique_ptr<TStore> Store;
};

TEST_P(ReportTest, FiguresAgainstAStoreWorkedOutByHand) {
  Store->WriteAll(HandStore());
  const TSummary s = Store->Summarise({});

  ASSERT_EQ(s.FromMs, T0 + Hour);
  ASSERT_EQ(s.ToMs, T0 + 2 * DayMs + 2 * Hour + 1);
  const TBinning bins = PassRateBins(s.Days, *s.FromMs, *s.ToMs);
  ASSERT_EQ(bins.Width, TBinWidth::Day);
  ASSERT_EQ(bins.Bins.size(), 3u);
  struct {
    std::int64_t TestRuns, TestGood, UpdateRuns, UpdateGood;
  } days[] = {{2, 1, 1, 1}, {2, 0, 1, 1}, {1, 1, 1, 0}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(bins.Bins[i].TestRuns, days[i].TestRuns) << i;
    EXPECT_EQ(bins.Bins[i].TestGood, days[i].TestGood) << i;
    EXPECT_EQ(bins.Bins[i].UpdateRuns, days[i].UpdateRuns) << i;
    EXPECT_EQ(bins.Bins[i].UpdateGood, days[i].UpdateGood) << i;
  }
  EXPECT_EQ(s.Stations, (std::vector<std::string>{"station-1", "station-2"}));

  const TYield y = YieldOf(s.FirstRuns, bins);
  const auto row = [](const TYieldRow& r) {
    return std::tuple{r.Key, r.Programmers, r.FirstPass, r.Final};
  };
  EXPECT_EQ(row(y.All), std::tuple("all", 3, 1, 1));
  ASSERT_EQ(y.PerBin.size(), 3u);
  EXPECT_EQ(row(y.PerBin[0]), std::tuple("12-16", 2, 1, 1));
  EXPECT_EQ(row(y.PerBin[1]), std::tuple("12-17", 1, 0, 0));
  EXPECT_EQ(row(y.PerBin[2]), std::tuple("12-18", 0, 0, 0));
  ASSERT_EQ(y.PerStation.size(), 2u);
  EXPECT_EQ(row(y.PerStation[0]), std::tuple("station-1", 2, 1, 1));
  EXPECT_EQ(row(y.PerStation[1]), std::tuple("station-2", 1, 0, 0));
  ASSERT_EQ(y.PerPort.size(), 3u);
  EXPECT_EQ(row(y.PerPort[1]), std::tuple("/dev/ttyACM1", 1, 0, 1));
  EXPECT_EQ(y.PerPort[1].Station, "station-1");

  // The readings' charts draw every test run's VCC per day (321 and 341, 331 twice, 331): from
  // the totals, and alike from the runs for a period that does not start on a day's edge.
  const TReadingKey vcc{0xA3, 2, 0, 310, 350};
  using TBandRow = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::optional<std::int64_t>,
                              std::optional<std::int64_t>, std::int64_t>;
  const std::vector<TBandRow> vccDays = {{T0, 2, 662, 321, 341, 0},
                                         {T0 + DayMs, 2, 662, 331, 331, 0},
                                         {T0 + 2 * DayMs, 1, 331, 331, 331, 0}};
  for (const TSummary& x : {s, Store->Summarise({.SinceMs = T0 + 1})}) {
    EXPECT_EQ(x.BandDays, 1);
    ASSERT_EQ(x.Bands.count(vcc), 1u);
    std::vector<TBandRow> got;
    for (const TSubgroup& b : x.Bands.at(vcc))
      got.emplace_back(b.FromMs, b.Totals.Count, b.Totals.Sum, b.Totals.Least, b.Totals.Most,
                       b.Totals.Outside);
    EXPECT_EQ(got, vccDays) << (x.FromTotals ? "from the totals" : "from the runs");
  }

  ASSERT_EQ(s.LineFailures.size(), 1u);
  EXPECT_EQ(s.LineFailures[0].Line, "MOSI");
  EXPECT_EQ(s.LineFailures[0].Failed, 3);
  EXPECT_EQ(s.FailedUpdateSteps, (std::map<std::string, std::int64_t>{{"write", 1}}));
  std::map<std::tuple<TVerdict, std::optional<std::int64_t>, std::optional<std::int64_t>>,
           std::int64_t>
      transitions;
  for (const TTransition& t : s.Transitions)
    transitions[{t.Verdict, t.Before, t.After}] = t.Count;
  EXPECT_EQ(transitions.size(), 3u);
  EXPECT_EQ((transitions[{TVerdict::Written, 46, 47}]), 1);
  EXPECT_EQ((transitions[{TVerdict::UpToDate, 47, std::nullopt}]), 1);
  EXPECT_EQ(s.Newest.size(), 8u);

  // The one serial asked for is the one watched, with its runs in colour.
  const TSummary one = Store->Summarise({.Serial = "KP-B"});
  ASSERT_EQ(one.Watched.size(), 1u);
  EXPECT_EQ(one.Watched[0].Serial, "KP-B");
  EXPECT_EQ(one.Watched[0].Spread.at(vcc).size(), 2u);
  EXPECT_EQ(one.FirstRuns.size(), 1u);
}

TEST_P(ReportTest, SelfContainedWithEscapedTextsAndNamedReadings) {
  std::vector<TRunRecord> runs = HandStore();
  runs.push_back(TestRun("KP-<1>&", 2, "st\"<2>", "/dev/ttyACM0", 0, true));
  Store->WriteAll(runs);
  std::ostringstream out;
  WriteHtmlReport(out, Store->Summarise({}), "serial <x>", T0 + 5 * DayMs);
  const std::string h = out.str();
  for (const char* absent : {"<script", "src=", "href=", "url(", "<x>", "KP-<1>", "st\"<2>"})
    EXPECT_EQ(h.find(absent), std::string::npos) << absent;
  EXPECT_FALSE(NotFinite(h));
  for (const char* present :
       {"KP-&lt;1&gt;&amp;", "st&quot;&lt;2&gt;", "aria-label=\"Pass rate of tests per day\"",
        "aria-label=\"Pass rate of updates per day\"", "aria-label=\"Failures per line\"",
        "aria-label=\"Voltages of VCC supply\"", "aria-label=\"Voltages of UPDI high voltage\"",
        "Control chart", "v4.6 &rarr; v4.7", "@media print"})
    EXPECT_NE(h.find(present), std::string::npos) << present;
}

// A stored window of -2147483648 cV once spread the voltage chart's scale over the whole int
// range: billions of ticks, memory without end, a half-written file. Stored values are no
// measurement to trust; the report still comes out whole and small, every number in it finite.
TEST_P(ReportTest, ValuesNoMeasurementCanHaveKeepTheReportSmall) {
  const char* const tampering[] = {
      "UPDATE readings SET low = -2147483648",
      "UPDATE readings SET high = 2147483647, centivolts = 2147483647",
      "UPDATE readings SET low = 400, high = 300",
      "UPDATE runs SET started_ms = 9000000000000000000 WHERE id = 2",
      "UPDATE runs SET started_ms = -9000000000000000000 WHERE id = 3",
  };
  for (const char* sql : tampering) {
    SCOPED_TRACE(sql);
    TearDown();
    SetUp();
    Store->WriteAll(HandStore());
    RawSql(Location, {sql});
    const auto start = std::chrono::steady_clock::now();
    std::ostringstream out;
    WriteHtmlReport(out, Store->Summarise({}), "all runs", T0);
    const std::string h = out.str();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_LT(h.size(), 400000u);
    EXPECT_NE(h.find("</html>"), std::string::npos);
    EXPECT_FALSE(NotFinite(h));
  }
}

// However many bins, the labels under the bars and the per-cent labels above them keep apart:
// each starts after the one before it ends (11 px text, about 0.62 em a character).
TEST(ReportLabels, NeverOverlap) {
  for (int days : {3, 30, 62, 200, 800}) {
    SCOPED_TRACE(days);
    test::TTempDir dir;
    auto store = TStore::Open(dir / "results.db");
    std::vector<TRunRecord> runs;
    for (int d = 0; d < days; ++d)
      runs.push_back(MakeRecord(
          test::SampleTest("KP-" + std::to_string(d), T0 + d * DayMs, d % 3 ? "" : "SCK")));
    store->WriteAll(runs);
    std::ostringstream out;
    WriteHtmlReport(out, store->Summarise({}), "all runs", T0);
    const std::string h = out.str();
    const auto from = h.find("aria-label=\"Pass rate of tests");
    ASSERT_NE(from, std::string::npos);
    const std::string chart = h.substr(from, h.find("</svg>", from) - from);
    std::map<std::string, std::vector<std::pair<double, std::string>>> rows;  // y: x, text
    const std::regex text(
        "<text x=\"([-0-9.]+)\" y=\"([-0-9.]+)\" text-anchor=\"middle\"[^>]*>([^<]*)</text>");
    for (auto it = std::sregex_iterator(chart.begin(), chart.end(), text);
         it != std::sregex_iterator(); ++it)
      rows[(*it)[2]].push_back({std::stod((*it)[1]), (*it)[3]});
    ASSERT_FALSE(rows.empty());
    for (auto& [y, labels] : rows) {
      std::sort(labels.begin(), labels.end());
      for (std::size_t i = 1; i < labels.size(); ++i) {
        const double room =
            (labels[i - 1].second.size() + labels[i].second.size()) / 2.0 * 11 * 0.62;
        EXPECT_GE(labels[i].first - labels[i - 1].first, room)
            << labels[i - 1].second << " and " << labels[i].second << " at y " << y;
      }
    }
  }
}

// The watch list: a reading that moved toward a limit over the last runs by a tenth of its window,
// a last reading inside its window within a tenth of the width from a limit; a line left low that
// reads near ground is where it belongs.
TEST(ReportWatch, TrendsAndMarginalReadings) {
  const TReadingKey high{0xA3, 1, 0xC810, 310, 350}, low{0xA3, 1, 0x8810, 0, 20};
  struct {
    const char* Name;
    TReadingKey Key;
    std::vector<std::int64_t> Earlier, Last;
    const char* Why;  // nullptr: not listed
  } cases[] = {
      {"drifting down",
       high,
       {330, 331, 329},
       {320, 319, 319},
       "moved 0.11 V toward its low limit"},
      {"moved a tenth, still central", high, {320, 320}, {326, 326}, nullptr},
      {"one stuck reading is no drift", high, {330, 330, 330}, {330, 120, 330}, nullptr},
      {"moving less than a tenth", high, {328, 328}, {331, 331}, nullptr},
      {"steady near the low limit",
       high,
       {313, 313},
       {313, 313},
       "0.03 V from its low limit 3.10 V"},
      {"just outside the marginal band", high, {314, 314}, {314, 314}, nullptr},
      {"near the high limit", high, {330}, {347}, "moved 0.17 V toward its high limit"},
      {"line left low at ground", low, {1, 1}, {0, 0}, nullptr},
      {"line left low creeping up", low, {2, 2}, {19, 19}, "toward its high limit"},
      {"no earlier runs, marginal", high, {}, {348}, "0.02 V from its high limit 3.50 V"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TSummary s;
    TSerialTrend t{"KP-7", c.Key, {}};
    for (const auto* values : {&c.Earlier, &c.Last})
      for (std::int64_t v : *values)
        t.Trend.Add(c.Key, v);
    s.Trends.push_back(t);
    const std::vector<TWatch> list = WatchList(s);
    if (!c.Why) {
      EXPECT_TRUE(list.empty()) << list.front().Why;
      continue;
    }
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Serial, "KP-7");
    EXPECT_NE(list[0].Why.find(c.Why), std::string::npos) << list[0].Why;
    // Whatever the list names, the store's index of trends holds.
    EXPECT_TRUE(t.Trend.MayWatch());
  }
}

// Readings are named by what was driven for them, as the plan of the lines says.
TEST(ReportNames, ReadingsByWhatWasDriven) {
  struct {
    int Command, Pin;
    std::uint16_t Word;
    const char* Name;
  } cases[] = {
      {0xA3, 9, 0xC020, "MISO driven high, path 1"},
      {0xA3, 9, 0x8100, "MISO driven low, path 2"},
      {0xA3, 5, 0xC040, "RESET driven low"},
      {0xA3, 5, 0x8040, "RESET driven high"},
      {0xA3, 3, 0xC804, "OSC driven high"},
      {0xA3, 2, 0x0000, "VCC supply"},
      {0xA5, 4, 0x3000, "UPDI high voltage"},
      {0xA3, 3, 0x1234, "OSC drive 0x1234"},
      {0xA3, 0, 0x0000, "pin 0 at rest"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Plan::ReadingName(c.Command, c.Pin, c.Word), c.Name);
}

// Retests and updates between them: the report's yields and history's totals are the count made
// here in plain SQL of each programmer's first and last test run, updates left out; over a period
// (with a station) too, where they come from each programmer's first and last run of its days,
// as recorded (half of the runs one by one, newest first, as a spool forwarded late would bring
// them) and as built for a store that held the runs before.
TEST_P(ReportTest, YieldsAreTheFirstAndLastTestRunsCountedInSql) {
  std::vector<TRunRecord> runs;
  unsigned seed = 7;
  const auto next = [&seed](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  // Programmers two hours apart and their retests eleven hours apart: a period of whole days
  // cuts through the runs of many of them.
  for (int p = 0; p < 40; ++p) {
    const std::string serial = "KP-" + std::to_string(100 + p);
    std::int64_t at = T0 + p * 2 * Hour;
    for (unsigned k = 0, n = 1 + next(4); k < n; ++k, at += 11 * Hour) {
      // An update that passes before many a test: counted, it would lift the first pass.
      if (next(2))
        runs.push_back(
            MakeRecord(test::SampleUpdate(serial, at - Hour, true), {"station-1", "1.0.0"}));
      runs.push_back(MakeRecord(test::SampleTest(serial, at, next(k ? 5 : 2) ? "" : "MOSI"),
                                {next(2) ? "station-1" : "station-2", "1.0.0"}));
    }
  }
  const std::size_t half = runs.size() / 2;
  for (std::size_t i = half; i-- > 0;)
    Store->Write(runs[i]);
  Store->WriteAll(std::vector<TRunRecord>(runs.begin() + std::ptrdiff_t(half), runs.end()));

  // Programmers, first passed, last passed, passed at all: of the test runs that meet `where`,
  // whose columns are named @column.
  const auto count = [&](const std::string& where) {
    const auto of = [&](const std::string& table) {
      std::string w = "@job = 'test' AND " + where;
      for (std::size_t at = 0; (at = w.find('@', at)) != std::string::npos;)
        w.replace(at, 1, table);
      return w;
    };
    const std::vector<std::string> counted = RawSql(
        Location,
        {"SELECT CAST(COUNT(*) AS TEXT) || ' ' || "
         "CAST(COALESCE(SUM(CASE WHEN f.verdict = 'passed' THEN 1 ELSE 0 END), 0) AS TEXT) || ' ' "
         "|| CAST(COALESCE(SUM(CASE WHEN l.verdict = 'passed' THEN 1 ELSE 0 END), 0) AS TEXT) || "
         "' ' || CAST(COALESCE(SUM(p.c), 0) AS TEXT) FROM "
         "(SELECT serial, MIN(started_ms) AS a, MAX(started_ms) AS b, "
         "MAX(CASE WHEN verdict = 'passed' THEN 1 ELSE 0 END) AS c FROM runs WHERE " +
         of("") + " GROUP BY serial) p JOIN runs f ON " + of("f.") +
         " AND f.serial = p.serial AND f.started_ms = p.a JOIN runs l ON " + of("l.") +
         " AND l.serial = p.serial AND l.started_ms = p.b"});
    std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t> c;
    if (counted.size() != 1) return c;
    std::istringstream in(counted[0]);
    in >> std::get<0>(c) >> std::get<1>(c) >> std::get<2>(c) >> std::get<3>(c);
    return c;
  };
  const auto [programmers, first, last, any] = count("1 = 1");
  ASSERT_EQ(programmers, 40);
  // Retests pass more often than first runs, and some that passed failed a retest after.
  ASSERT_LT(first, last);
  ASSERT_LT(last, any);

  const TSummary s = Store->Summarise({});
  const TYield y = YieldOf(s.FirstRuns, PassRateBins(s.Days, *s.FromMs, *s.ToMs));
  EXPECT_EQ(std::tuple(y.All.Programmers, y.All.FirstPass, y.All.Final),
            std::tuple(programmers, first, last));

  std::ostringstream totals;
  WriteTotals(totals, Store->Query({}, TDetail::Runs));
  const std::string expected =
      "first-pass yield " + std::to_string(100 * first / programmers) + " % (" +
      std::to_string(first) + " of 40 programmers tested), final yield " +
      std::to_string(100 * last / programmers) + " % (" + std::to_string(last) + " of 40)\n";
  EXPECT_TRUE(totals.str().ends_with(expected)) << totals.str() << expected;

  // Periods and a station, each with the runs' condition that selects the same; the last does
  // not start on a day's edge, so it is counted from the runs.
  const auto ms = [](std::int64_t v) { return std::to_string(v); };
  const struct {
    TFilter Filter;
    std::string Where;
  } periods[] = {
      {{.SinceMs = T0 + DayMs, .UntilMs = T0 + 3 * DayMs},
       "@started_ms >= " + ms(T0 + DayMs) + " AND @started_ms < " + ms(T0 + 3 * DayMs)},
      {{.SinceMs = T0 + 2 * DayMs}, "@started_ms >= " + ms(T0 + 2 * DayMs)},
      {{.UntilMs = T0 + 2 * DayMs, .Station = "Station-2"},
       "@started_ms < " + ms(T0 + 2 * DayMs) + " AND @station = 'station-2'"},
      {{.SinceMs = T0 + DayMs + 1}, "@started_ms >= " + ms(T0 + DayMs + 1)},
  };
  const auto periodYields = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const auto& p : periods) {
      SCOPED_TRACE(p.Where);
      const auto [n, f, l, a] = count(p.Where);
      ASSERT_GT(n, 0);
      ASSERT_LT(n, 40);
      const TSummary period = Store->Summarise(p.Filter);
      const TYield py =
          YieldOf(period.FirstRuns, PassRateBins(period.Days, *period.FromMs, *period.ToMs));
      EXPECT_EQ(std::tuple(py.All.Programmers, py.All.FirstPass, py.All.Final),
                std::tuple(n, f, l));
    }
  };
  periodYields("as recorded");
  // As the step that made them leaves a store that held runs: none added up yet.
  Store.reset();
  RawSql(Location, {"DELETE FROM serial_days",
                    "UPDATE serial_days_built SET done = 0, upto = (SELECT MAX(id) FROM runs)"});
  Store = TStore::Open(Location);
  periodYields("as built");
  // The period's yields are the kept days' alone: without them it counts no programmer.
  RawSql(Location, {"DELETE FROM serial_days"});
  EXPECT_TRUE(Store->Summarise(periods[0].Filter).FirstRuns.empty());
}

// The JSON form gives the figures the HTML report shows, worked out by hand above, and says which
// way capability was counted: from the totals for all runs, from the runs for a serial.
TEST_P(ReportTest, JsonGivesTheFiguresOfTheHtmlReport) {
  Store->WriteAll(HandStore());
  const TSummary s = Store->Summarise({});
  const nlohmann::ordered_json j = ReportObject(s, "all runs", T0 + 5 * DayMs);
  EXPECT_EQ(j["schemaVersion"], ReportSchemaVersion);
  EXPECT_EQ(j["runs"],
            nlohmann::ordered_json::parse(R"({"all":8,"good":4,"tests":5,"updates":3})"));
  EXPECT_EQ(j["period"]["from"], IsoTime(T0 + Hour));
  const auto yield = [](const nlohmann::ordered_json& y) {
    return std::tuple(y["programmers"].get<int>(), y["firstPass"].get<int>(),
                      y["final"].get<int>());
  };
  EXPECT_EQ(yield(j["yield"]), std::tuple(3, 1, 1));
  EXPECT_DOUBLE_EQ(j["yield"]["firstPassShare"].get<double>(), 1.0 / 3);
  ASSERT_EQ(j["yield"]["perPort"].size(), 3u);
  EXPECT_EQ(j["yield"]["perPort"][1]["port"], "/dev/ttyACM1");
  EXPECT_EQ(yield(j["yield"]["perPort"][1]), std::tuple(1, 0, 1));
  ASSERT_EQ(j["passRate"]["bins"].size(), 3u);
  EXPECT_EQ(j["passRate"]["width"], "day");
  EXPECT_EQ(j["passRate"]["bins"][0]["from"], "2025-12-16");
  EXPECT_EQ(yield(j["passRate"]["bins"][0]["yield"]), std::tuple(2, 1, 1));

  const auto& capability = j["capability"];
  EXPECT_EQ(capability["computedFrom"], "totals");
  EXPECT_EQ(capability["testRuns"], 5);
  const auto vcc = std::find_if(capability["readings"].begin(), capability["readings"].end(),
                                [](const auto& r) { return r["reading"] == "VCC supply"; });
  ASSERT_NE(vcc, capability["readings"].end());
  EXPECT_EQ((*vcc)["low"], 310);
  EXPECT_EQ((*vcc)["high"], 350);
  EXPECT_EQ((*vcc)["count"], 5);
  EXPECT_NEAR((*vcc)["mean"].get<double>(), 331, 1e-9);
  EXPECT_NEAR((*vcc)["sd"].get<double>(), 7.0711, 1e-4);
  EXPECT_NEAR((*vcc)["cpk"].get<double>(), 0.8957, 1e-4);
  EXPECT_EQ((*vcc)["least"], 321);
  EXPECT_EQ((*vcc)["most"], 341);
  // Lowest Cpk first, as the HTML table has them.
  const TReportFigures figures = FiguresOf(s, T0 + 5 * DayMs);
  ASSERT_EQ(capability["readings"].size(), figures.Capability.size());
  for (std::size_t i = 0; i < figures.Capability.size(); ++i)
    EXPECT_EQ(capability["readings"][i]["count"], figures.Capability[i].second.Count) << i;
  EXPECT_EQ(j["watchList"]["named"], figures.Watch.size());
  ASSERT_EQ(j["watchList"]["mostAtRisk"].size(), std::min(figures.Watch.size(), WatchListShown));
  for (std::size_t i = 0; i < j["watchList"]["mostAtRisk"].size(); ++i) {
    const auto& w = j["watchList"]["mostAtRisk"][i];
    EXPECT_EQ(std::tuple(w["serial"], w["why"], w["limit"], w["drifting"]),
              std::tuple(figures.Watch[i].Serial, figures.Watch[i].Why, figures.Watch[i].Limit,
                         figures.Watch[i].Drifting));
  }

  EXPECT_EQ(j["lineFailures"],
            nlohmann::ordered_json::parse(R"([{"pin":1,"line":"MOSI","failed":3}])"));
  EXPECT_EQ(j["failedUpdateSteps"],
            nlohmann::ordered_json::parse(R"([{"step":"write","count":1}])"));
  ASSERT_EQ(j["transitions"].size(), 3u);
  for (const auto& t : j["transitions"]) {
    if (t["verdict"] != "written") continue;
    EXPECT_EQ(std::tuple(t["before"], t["after"], t["count"]), std::tuple("v4.6", "v4.7", 1));
  }

  // Every reading charted: VCC's days are {321, 341}, {331, 331}, {331}, so its centre is 331 cV,
  // the deviation pooled within the days sqrt(200 / 2) = 10 cV, and a day's limits lie 3 * 10 /
  // sqrt(n) from the centre.
  const TSummary all = Store->Summarise({}, {.Charts = 100});
  const nlohmann::ordered_json charted = ReportObject(all, "all runs", T0 + 5 * DayMs);
  ASSERT_EQ(charted["controlCharts"].size(), all.Charts.size());
  ASSERT_GT(all.Charts.size(), 2u);
  EXPECT_EQ(j["controlCharts"].size(), 2u);
  bool vccCharted = false;
  for (std::size_t i = 0; i < all.Charts.size(); ++i) {
    const auto& c = charted["controlCharts"][i];
    const TControlChart want = ControlChartOf(all.Charts[i]);
    EXPECT_EQ(std::tuple(c["subgroup"], c["computedFrom"], c["count"], c["stuck"]),
              std::tuple("day", "totals", want.Count, want.Stuck));
    ASSERT_EQ(c["points"].size(), want.Points.size());
    for (std::size_t k = 0; k < want.Points.size(); ++k)
      EXPECT_EQ(std::tuple(c["points"][k]["from"], c["points"][k]["count"]),
                std::tuple(IsoTime(want.Points[k].FromMs), want.Points[k].Count));
    if (c["reading"] != "VCC supply") continue;
    vccCharted = true;
    EXPECT_EQ(c["runsEach"], nullptr);
    EXPECT_NEAR(c["centre"].get<double>(), 331, 1e-9);
    EXPECT_NEAR(c["sigma"].get<double>(), 10, 1e-9);
    const struct {
      std::int64_t Day, Count;
      double Mean, Error;
    } days[] = {
        {0, 2, 331, 30 / std::sqrt(2.0)}, {1, 2, 331, 30 / std::sqrt(2.0)}, {2, 1, 331, 30}};
    ASSERT_EQ(c["points"].size(), std::size(days));
    for (std::size_t k = 0; k < std::size(days); ++k) {
      const auto& p = c["points"][k];
      EXPECT_EQ(std::tuple(p["from"], p["count"], p["outside"]),
                std::tuple(IsoTime(T0 + days[k].Day * DayMs), days[k].Count, false));
      EXPECT_NEAR(p["mean"].get<double>(), days[k].Mean, 1e-9);
      EXPECT_NEAR(p["lower"].get<double>(), 331 - days[k].Error, 1e-9);
      EXPECT_NEAR(p["upper"].get<double>(), 331 + days[k].Error, 1e-9);
    }
  }
  EXPECT_TRUE(vccCharted);

  const nlohmann::ordered_json one = ReportObject(Store->Summarise({.Serial = "KP-B"}), "", T0);
  EXPECT_EQ(one["capability"]["computedFrom"], "runs");
  EXPECT_EQ(one["capability"]["testRuns"], 2);
  EXPECT_EQ(yield(one["yield"]), std::tuple(1, 0, 1));
}

// The counts of runs, updates and failed lines kept as running totals say what counting the runs
// says: as recorded (a run handed over twice counted once), and as built for an older store.
TEST_P(ReportTest, RunTotalsCountAsTheRunsDo) {
  std::vector<TRunRecord> runs = HandStore();
  runs[1].Port = "/dev/ttyUSB0";
  runs[7].Serial.reset();
  for (const TRunRecord& r : runs)
    Store->Write(r);
  Store->Write(runs[2]);  // again, as a forwarder cut short sends it
  const auto same = [&](const char* when) {
    SCOPED_TRACE(when);
    // A period that does not start on a day's edge is counted from the runs.
    const TSummary kept = Store->Summarise({}), read = Store->Summarise({.SinceMs = 1});
    ASSERT_TRUE(kept.FromTotals);
    ASSERT_FALSE(read.FromTotals);
    const auto days = [](const TSummary& s) {
      std::vector<std::tuple<std::int64_t, TJob, std::int64_t, std::int64_t>> d;
      for (const TDayCount& x : s.Days)
        d.emplace_back(x.Day, x.Job, x.Runs, x.Good);
      return d;
    };
    EXPECT_EQ(days(kept), days(read));
    EXPECT_EQ(kept.Stations, read.Stations);
    const auto lines = [](const TSummary& s) {
      std::vector<std::tuple<int, std::string, std::int64_t>> l;
      for (const TLineFailures& x : s.LineFailures)
        l.emplace_back(x.Pin, x.Line, x.Failed);
      return l;
    };
    EXPECT_EQ(lines(kept), lines(read));
    EXPECT_EQ(lines(kept).size(), 1u);
    const auto moves = [](const TSummary& s) {
      std::vector<std::tuple<TVerdict, std::optional<std::int64_t>, std::optional<std::int64_t>,
                             std::int64_t>>
          t;
      for (const TTransition& x : s.Transitions)
        t.emplace_back(x.Verdict, x.Before, x.After, x.Count);
      return t;
    };
    EXPECT_EQ(moves(kept), moves(read));
    EXPECT_EQ(moves(kept).size(), 3u);
    EXPECT_EQ(kept.FailedUpdateSteps, read.FailedUpdateSteps);
    EXPECT_EQ(kept.FailedUpdateSteps.size(), 1u);
    // A station and a port, whole days and a job are answered by the totals too.
    for (const TFilter& f : {TFilter{.Station = "STATION-1"}, TFilter{.Port = "/dev/ttyACM0"},
                             TFilter{.SinceMs = T0 + DayMs, .Job = TJob::Update}}) {
      TFilter g = f;
      g.SinceMs = f.SinceMs ? *f.SinceMs - 1 : 1;  // no run starts then
      const TSummary a = Store->Summarise(f), b = Store->Summarise(g);
      ASSERT_TRUE(a.FromTotals);
      ASSERT_FALSE(b.FromTotals);
      EXPECT_EQ(days(a), days(b));
      EXPECT_EQ(lines(a), lines(b));
      EXPECT_EQ(moves(a), moves(b));
    }
  };
  same("as recorded");
  // As the step that made these totals leaves a store that held runs: none added up yet.
  Store.reset();
  RawSql(Location, {"DELETE FROM run_days", "DELETE FROM line_days",
                    "UPDATE run_days_built SET done = 0, upto = (SELECT MAX(id) FROM runs)"});
  Store = TStore::Open(Location);
  same("as built");
}

INSTANTIATE_TEST_SUITE_P(Databases, ReportTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

// The pass rate's bins cover the whole period, as wide as they must be to fit.
TEST(ReportBins, WidthToFitAndLabels) {
  struct {
    std::int64_t Days;
    TBinWidth Width;
    std::size_t Bins;
    const char* First;
    const char* Last;
  } cases[] = {
      {1, TBinWidth::Day, 1, "12-16", "12-16"},
      {62, TBinWidth::Day, 62, "12-16", "02-15"},
      {63, TBinWidth::Week, 10, "W51 12-15", "W08 02-16"},
      {365, TBinWidth::Week, 53, "W51 12-15", "W51 12-14"},
      {433, TBinWidth::Week, 62, "W51 12-15", "W07 02-15"},
      {434, TBinWidth::Month, 15, "2025-12", "2027-02"},
      {20 * 365, TBinWidth::Month, 62, "2040-11", "2045-12"},
  };
  for (const auto& c : cases) {
    const TBinning b = PassRateBins({}, T0, T0 + c.Days * DayMs);
    EXPECT_EQ(b.Width, c.Width) << c.Days;
    ASSERT_EQ(b.Bins.size(), c.Bins) << c.Days;
    EXPECT_EQ(b.Bins.front().Label, c.First) << c.Days;
    EXPECT_EQ(b.Bins.back().Label, c.Last) << c.Days;
  }
  // Runs land in the bin of their day; days outside the bins are not counted.
  const TBinning weeks = PassRateBins({{(T0 / DayMs) - 1, TJob::Test, 5, 5},
                                       {(T0 / DayMs) + 5, TJob::Test, 4, 3},
                                       {(T0 / DayMs) + 7, TJob::Update, 2, 1},
                                       {(T0 / DayMs) + 900, TJob::Test, 7, 7}},
                                      T0, T0 + 100 * DayMs);
  ASSERT_EQ(weeks.Width, TBinWidth::Week);
  EXPECT_EQ(weeks.Bins[0].TestRuns, 5 + 4);  // Monday 12-15 to Sunday 12-21
  EXPECT_EQ(weeks.Bins[1].UpdateRuns, 2);
  EXPECT_EQ(weeks.Bins[1].UpdateGood, 1);
}

// Cpk and the marginal band (inside the window, within a tenth of its width from a limit):
// two-sided windows count the nearer limit, a window from ground up only its high limit.
TEST(ReportCapability, CpkAndMarginalShare) {
  const auto points = [](std::vector<std::int64_t> values) {
    std::vector<TPoint> p;
    for (std::int64_t v : values)
      p.push_back({0, 0, v});
    return p;
  };
  struct {
    TReadingKey Key;
    std::vector<std::int64_t> Values;
    std::optional<double> Cpk;
    double Marginal;
  } cases[] = {
      {{0xA3, 9, 0xC020, 310, 350}, {320, 330, 340}, 20.0 / 30, 0},
      {{0xA3, 9, 0xC020, 310, 350}, {312, 314, 316}, 4.0 / 6, 1.0 / 3},
      {{0xA3, 9, 0x8020, 0, 20}, {2, 4, 6}, 16.0 / 6, 0},
      {{0xA3, 9, 0x8020, 0, 20}, {17, 19, 21}, 1.0 / 6, 1.0 / 3},
      {{0xA3, 9, 0xC020, 310, 350}, {330, 330}, std::nullopt, 0},
      {{0xA3, 9, 0xC020, 310, 350}, {330}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const TCapability got = CapabilityOf(c.Key, points(c.Values));
    EXPECT_EQ(got.Cpk.has_value(), c.Cpk.has_value()) << c.Values.size();
    if (got.Cpk && c.Cpk) {
      EXPECT_NEAR(*got.Cpk, *c.Cpk, 1e-9) << c.Values.front();
    }
    EXPECT_NEAR(got.Marginal, c.Marginal, 1e-9) << c.Values.front();
  }
}

}  // namespace

// Ports as a person counts them, in the figures and in the report's table of ports.
TEST(ReportPorts, InNaturalOrder) {
  TSummary s;
  s.Days = {{T0 / DayMs, TJob::Test, 6, 6}};
  s.FromMs = T0;
  s.ToMs = T0 + DayMs;
  for (const char* port : {"COM10", "/dev/ttyACM10", "COM2", "/dev/ttyACM2", "com3", "COM1"})
    s.FirstRuns.push_back({std::string("KP-") + port, T0, "station-1", port, true, true});
  const TYield y = YieldOf(s.FirstRuns, PassRateBins(s.Days, T0, T0 + DayMs));
  std::vector<std::string> ports;
  for (const TYieldRow& r : y.PerPort)
    ports.push_back(r.Key);
  const std::vector<std::string> natural = {"/dev/ttyACM2", "/dev/ttyACM10", "COM1",
                                            "COM2",         "com3",          "COM10"};
  EXPECT_EQ(ports, natural);
  std::ostringstream out;
  WriteHtmlReport(out, s, "all runs", T0);
  const std::string h = out.str();
  std::size_t last = 0;
  for (const std::string& port : natural) {
    const std::size_t at = h.find("<tr><td>" + port + "</td>");
    ASSERT_NE(at, std::string::npos) << port;
    EXPECT_GT(at, last) << port;
    last = at;
  }
}

// A report of a day or less labels the hours under its charts, a longer one the days.
TEST(ReportTimeAxis, HoursForADayDaysForLonger) {
  const TReadingKey vcc{0xA3, 2, 0, 310, 350};
  const auto labels = [&](std::int64_t fromMs, std::int64_t toMs) {
    TSummary s;
    s.Days = {{fromMs / DayMs, TJob::Test, 2, 2}};
    s.FromMs = fromMs;
    s.ToMs = toMs;
    s.Runs = {{1, fromMs, "KP-1", "station-1", "COM1"}, {2, toMs - 1, "KP-1", "station-1", "COM1"}};
    TSubgroup day{fromMs / DayMs * DayMs, {}};
    day.Totals.Add(vcc, 330);
    day.Totals.Add(vcc, 331);
    s.Bands[vcc] = {day};
    std::ostringstream out;
    WriteHtmlReport(out, s, "all runs", toMs);
    const std::string h = out.str();
    const auto from = h.find("aria-label=\"Voltages of VCC supply\"");
    EXPECT_NE(from, std::string::npos);
    const std::string chart = h.substr(from, h.find("</svg>", from) - from);
    std::vector<std::string> found;
    const std::regex tick("class=\"tick\">([0-9:-]+)</text>");
    for (auto it = std::sregex_iterator(chart.begin(), chart.end(), tick);
         it != std::sregex_iterator(); ++it)
      if ((*it)[1].str().find_first_of(":-") != std::string::npos) found.push_back((*it)[1]);
    return found;
  };
  // Whole hours as often as their labels fit beside each other, none cut by the chart's edge.
  EXPECT_EQ(labels(T0 + 8 * Hour, T0 + 16 * Hour + 1),
            (std::vector<std::string>{"08:00", "10:00", "12:00", "14:00"}));
  EXPECT_EQ(labels(T0, T0 + DayMs),
            (std::vector<std::string>{"00:00", "04:00", "08:00", "12:00", "16:00", "20:00"}));
  EXPECT_EQ(labels(T0, T0 + 3 * DayMs),
            (std::vector<std::string>{"2025-12-16", "2025-12-17", "2025-12-18"}));
}

// However large the store and whatever its rows hold, the report stays within MaxReportBytes: a
// summary as large as the store's reading can make it, with every text long, every reading
// outside its window (each drawn as a point to hover), thousands of stations and ports and
// readings of their own windows, and updates between every version.
TEST(ReportSize, WithinItsBoundWhateverTheRuns) {
  const std::string longText(1000, 'x');
  TSummary s;
  s.FromMs = T0;
  s.ToMs = T0 + 365 * DayMs;
  for (int d = 0; d < 365; ++d)
    for (const TJob job : {TJob::Test, TJob::Update})
      s.Days.push_back({T0 / DayMs + d, job, 30000, 15000});
  for (int st = 0; st < 100; ++st) {
    const std::string station = "station-" + std::to_string(st) + longText;
    s.Stations.push_back(station);
    for (int port = 0; port < 120; ++port)
      s.FirstRuns.push_back({"KP-" + std::to_string(st * 120 + port), T0 + port * DayMs, station,
                             "/dev/ttyACM" + std::to_string(port) + longText.substr(0, 200),
                             port % 2 == 0, true});
  }
  // Readings of 800 windows of their own, each with every stretch of days holding readings on
  // both sides of its window (a red mark to hover each), and six programmers drawn with 60 runs
  // each, every reading outside.
  const TSummaryLimits limits;
  for (int run = 0; run < limits.WatchedPoints; ++run)
    s.Runs.push_back({run, T0 + run * 26 * Hour, "KP-" + std::to_string(run) + longText,
                      "station" + longText, "/dev/ttyUSB0" + longText});
  s.BandDays = (365 + limits.Bands - 1) / limits.Bands;
  for (int w = 0; w < 800; ++w) {
    const TReadingKey key{0xA3, 1 + w % 8, 0xC810, 300 + w / 8, 350 + w / 8};
    for (int b = 0; b < limits.Bands; ++b) {
      TSubgroup band{T0 + b * s.BandDays * DayMs, {}};
      for (const std::int64_t cv : {10, 9999})
        band.Totals.Add(key, cv);
      s.Readings[key].Merge(band.Totals);
      s.Bands[key].push_back(band);
    }
  }
  for (int w = 0; w < limits.DrawnProgrammers; ++w) {
    TWatched watched{"KP-" + std::to_string(w) + longText, {}};
    for (const auto& [key, bands] : s.Bands)
      for (int p = 0; p < limits.WatchedPoints; ++p)
        watched.Spread[key].push_back({std::uint32_t(p), T0 + p * 6 * DayMs, 9999});
    s.Watched.push_back(std::move(watched));
  }
  s.Drawn = std::size_t(limits.DrawnProgrammers);
  for (int before = 0; before < 256; ++before)
    for (const TVerdict v : {TVerdict::Written, TVerdict::Failed, TVerdict::UpToDate})
      s.Transitions.push_back({v, before, 255 - before, 1});
  s.FailedUpdateSteps[longText] = 1;
  for (int n = 0; n < limits.ListedRuns; ++n) {
    TRunRecord r = MakeRecord(test::SampleTest("KP-" + longText, T0 + n, "MOSI"));
    r.Station = r.Port = longText;
    r.Operator = r.Order = longText;
    r.FailureText = longText;
    for (TStoredPin& pin : r.Pins)
      pin.Line = longText;
    s.Newest.push_back(r);
  }
  s.TestRuns = 365 * 30000;

  std::ostringstream out;
  WriteHtmlReport(out, s, "all runs", T0 + 365 * DayMs, "kivprog history");
  const std::string h = out.str();
  EXPECT_LE(h.size(), MaxReportBytes);
  std::printf("the report: %zu bytes\n", h.size());
  EXPECT_TRUE(h.ends_with("</html>\n"));
  for (const char* said :
       {"more stations left out", "more ports left out", "more readings' charts left out",
        "more readings left out", "more transitions left out", "The newest 200 of"})
    EXPECT_NE(h.find(said), std::string::npos) << said;
  EXPECT_EQ(h.find(longText), std::string::npos) << "a stored text written whole";
}
