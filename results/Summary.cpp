#include "Summary.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>

#include "Analytics.h"
#include "Export.h"
#include "SummarySql.h"

namespace kiv::results::db {

namespace {

// 9999-12-31 23:59:59.999 UTC.
constexpr std::int64_t LastMs = 253402300799999;

std::string And(const std::string& where, const std::string& condition) {
  return (where.empty() ? " WHERE " : where + " AND ") + condition;
}

TParams Join(TParams a, const TParams& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The judged readings of the given runs, each run's in the order taken; the runs join all.
TSeries ReadingsOf(TConnection& db, const std::vector<TRunInfo>& found,
                   std::vector<TRunInfo>& all) {
  TSeries series;
  if (found.empty()) return series;
  std::unordered_map<std::int64_t, std::uint32_t> place;
  // The ids are numbers the store gave; written out, they keep the statement one of a kind.
  std::string list;
  for (const TRunInfo& run : found) {
    place[run.Id] = std::uint32_t(all.size());
    all.push_back(run);
    list += (list.empty() ? "" : ",") + std::to_string(run.Id);
  }
  db.Query(
      "SELECT run_id, command, pin, drive_word, low, high, centivolts FROM readings "
      "WHERE run_id IN (" +
          list + ") AND low IS NOT NULL AND high IS NOT NULL ORDER BY run_id, seq",
      {}, [&](const TRow& r) {
        const auto it = place.find(r.Int(0));
        if (it == place.end()) return;
        const TReadingKey key{int(r.Int(1)), int(r.Int(2)), int(r.Int(3)), r.Int(4), r.Int(5)};
        series[key].push_back({it->second, all[it->second].StartedMs, r.Int(6)});
      });
  for (auto& [key, points] : series)
    std::stable_sort(points.begin(), points.end(),
                     [](const TPoint& a, const TPoint& b) { return a.StartedMs < b.StartedMs; });
  return series;
}

// Test runs spread evenly over [fromMs, toMs): the first run of each of n equal stretches.
// One statement of n look-ups in the index of start times, whatever the number of runs. The
// stretch's bounds come first, as SQLite takes the first bounds it finds on a column (a filter's
// --since and --until would have it walk the whole period for every stretch), and the job is
// compared as an expression so that no planner walks an index of jobs instead.
TSeries Spread(TConnection& db, const std::string& where, const TParams& params,
               std::int64_t fromMs, std::int64_t toMs, int n, std::vector<TRunInfo>& all) {
  if (toMs <= fromMs || n <= 0) return {};
  const std::int64_t step = std::max<std::int64_t>(1, (toMs - fromMs + n - 1) / n);
  std::vector<TRunInfo> found;
  db.Query(
      "WITH RECURSIVE t(x) AS (SELECT CAST(? AS BIGINT) UNION ALL SELECT x + ? FROM t "
      "WHERE x + ? < ?) "
      "SELECT u.id, u.started_ms, u.serial, u.station, u.port FROM t JOIN runs u ON u.id = "
      "(SELECT id FROM runs WHERE started_ms >= t.x AND started_ms < t.x + ? AND "
      "(job || '') = 'test'" +
          (where.empty() ? std::string() : " AND " + where.substr(std::string(" WHERE ").size())) +
          " ORDER BY started_ms LIMIT 1)",
      Join({fromMs, step, step, toMs, step}, params), [&](const TRow& r) {
        found.push_back({r.Int(0), r.Int(1), r.Text(2), r.Text(3), r.Text(4)});
      });
  return ReadingsOf(db, found, all);
}

// Whether the running totals, kept per UTC day, station and port, answer the filter.
bool TotalsAnswer(const TFilter& f) {
  const auto wholeDay = [](const std::optional<std::int64_t>& ms) {
    return !ms || *ms % DayMs == 0;
  };
  return !f.Serial && !f.Operator && !f.Order && !f.RunId && !f.Destination && f.Verdicts.empty() &&
         wholeDay(f.SinceMs) && wholeDay(f.UntilMs);
}

TReadingKey KeyOf(const TRow& r, int at) {
  return {int(r.Int(at)), int(r.Int(at + 1)), int(r.Int(at + 2)), r.Int(at + 3), r.Int(at + 4)};
}

// The WHERE clause of the totals' tables (per day, station and port) for a filter they answer;
// job: the table tells jobs apart.
std::string TotalsWhere(const TFilter& f, TParams& params, bool job) {
  std::string where;
  const auto add = [&](const std::string& condition, TValue value) {
    where = And(where, condition);
    params.push_back(std::move(value));
  };
  if (f.SinceMs) add("day >= ?", *f.SinceMs / DayMs);
  if (f.UntilMs) add("day < ?", *f.UntilMs / DayMs);
  if (f.Station) {
    std::string folded = *f.Station;
    for (char& c : folded)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    add("lower(station) = ?", folded);
  }
  if (f.Port) add("port = ?", *f.Port);
  if (job && f.Job) add("job = ?", std::string(JobName(*f.Job)));
  return where;
}

// A version kept in a key of the totals, where -1 is none read.
std::optional<std::int64_t> KeptVersion(const TRow& r, int at) {
  return r.Int(at) < 0 ? std::nullopt : std::optional<std::int64_t>(r.Int(at));
}

// A UTC day of a time (days since 1970).
std::int64_t DayFloor(std::int64_t ms) {
  return ms / DayMs - (ms % DayMs < 0);
}

// The stretches of whole UTC days the readings' charts draw over a period: as many days each as
// keep them to `most`, from the period's first day.
class TBandsOf {
 public:
  TBandsOf(std::int64_t fromMs, std::int64_t toMs, int most) : First(DayFloor(fromMs)) {
    const std::int64_t days = DayFloor(std::max(fromMs, toMs - 1)) - First + 1;
    Each = std::max<std::int64_t>(1, (days + std::max(1, most) - 1) / std::max(1, most));
    Count = (days + Each - 1) / Each;
  }
  // The totals of the stretch a reading's day falls in; none outside the period.
  TReadingTotals* At(const TReadingKey& key, std::int64_t day) {
    if (day < First || (day - First) / Each >= Count) return nullptr;
    std::vector<TSubgroup>& bands = Of[key];
    if (bands.empty()) {
      bands.resize(std::size_t(Count));
      for (std::size_t i = 0; i < bands.size(); ++i)
        bands[i].FromMs = (First + std::int64_t(i) * Each) * DayMs;
    }
    return &bands[std::size_t((day - First) / Each)].Totals;
  }
  void Into(TSummary& s) {
    s.BandDays = Each;
    for (auto& [key, bands] : Of) {
      std::vector<TSubgroup>& kept = s.Bands[key];
      for (const TSubgroup& b : bands)
        if (b.Totals.Count + b.Totals.Stuck > 0) kept.push_back(b);
    }
    Of.clear();
  }

 private:
  std::int64_t First = 0, Each = 1, Count = 0;
  std::map<TReadingKey, std::vector<TSubgroup>> Of;
};

// Every judged reading of the selection's test runs, added up from the totals, and into the
// stretches of days of the readings' charts.
std::map<TReadingKey, TReadingTotals> FromTotals(TConnection& db, const TFilter& f,
                                                 TBandsOf* bands) {
  std::map<TReadingKey, TReadingTotals> all;
  if (f.Job && *f.Job != TJob::Test) return all;
  TParams params;
  const std::string where = TotalsWhere(f, params, false);
  // PostgreSQL groups the rows by a hash of their few keys; SQLite would sort every row to group
  // them, so its rows are added up here as they come.
  const std::string sql =
      db.Dialect() == TDialect::Postgres
          ? "SELECT command, pin, drive_word, low, high, SUM(n), SUM(total), SUM(squares), "
            "MIN(least), MAX(most), SUM(marginal), SUM(outside), SUM(stuck), day FROM "
            "reading_days" +
                where + " GROUP BY day, command, pin, drive_word, low, high"
          : "SELECT command, pin, drive_word, low, high, n, total, squares, least, most, "
            "marginal, outside, stuck, day FROM reading_days" +
                where;
  db.Query(sql, params, [&](const TRow& r) {
    TReadingTotals t;
    t.Count = r.Int(5);
    t.Sum = r.Int(6);
    t.Squares = r.Int(7);
    t.Least = r.OptInt64(8);
    t.Most = r.OptInt64(9);
    t.Marginal = r.Int(10);
    t.Outside = r.Int(11);
    t.Stuck = r.Int(12);
    const TReadingKey key = KeyOf(r, 0);
    all[key].Merge(t);
    if (TReadingTotals* band = bands ? bands->At(key, r.Int(13)) : nullptr) band->Merge(t);
  });
  return all;
}

// Each programmer's first and last test run of a period the totals answer, from its days' first
// and last (kept per day, station and port): its first is the first of its earliest day there,
// its last the last of its latest. The rows read grow with the programmers' days in the period,
// never with their runs.
std::vector<TFirstRun> FirstRunsFromDays(TConnection& db, const TFilter& f) {
  std::vector<TFirstRun> all;
  if (f.Job && *f.Job != TJob::Test) return all;
  struct TEnds {
    std::int64_t FirstMs = 0, FirstId = 0, LastMs = 0, LastId = 0;
    TFirstRun Run;
  };
  std::map<std::string, TEnds> programmers;
  TParams params;
  db.Query(
      "SELECT serial, first_ms, first_id, first_verdict, station, port, last_ms, last_id, "
      "last_verdict FROM serial_days" +
          TotalsWhere(f, params, false),
      params, [&](const TRow& r) {
        const std::int64_t firstMs = r.Int(1), firstId = r.Int(2), lastMs = r.Int(6),
                           lastId = r.Int(7);
        auto [it, fresh] = programmers.try_emplace(r.Text(0));
        TEnds& e = it->second;
        if (fresh || std::tie(firstMs, firstId) < std::tie(e.FirstMs, e.FirstId)) {
          e.FirstMs = firstMs;
          e.FirstId = firstId;
          e.Run.StartedMs = firstMs;
          e.Run.Station = r.Text(4);
          e.Run.Port = r.Text(5);
          e.Run.Passed = r.Text(3) == "passed";
        }
        if (fresh || std::tie(lastMs, lastId) > std::tie(e.LastMs, e.LastId)) {
          e.LastMs = lastMs;
          e.LastId = lastId;
          e.Run.LastPassed = r.Text(8) == "passed";
        }
      });
  all.reserve(programmers.size());
  for (auto& [serial, e] : programmers) {
    e.Run.Serial = serial;
    all.push_back(std::move(e.Run));
  }
  return all;
}

// Every judged reading of the selection's test runs, as FromTotals counts them, by reading every
// judged reading of the selected runs.
std::map<TReadingKey, TReadingTotals> FromRuns(TConnection& db, const std::string& where,
                                               const TParams& params, TBandsOf* bands) {
  std::map<TReadingKey, TReadingTotals> all;
  db.Query(
      "SELECT readings.command, readings.pin, readings.drive_word, readings.low, "
      "readings.high, readings.centivolts, runs.started_ms FROM runs CROSS JOIN readings" +
          And(where,
              "readings.run_id = runs.id AND runs.job = 'test' AND readings.low IS NOT "
              "NULL AND readings.high IS NOT NULL"),
      params, [&](const TRow& r) {
        const TReadingKey key = KeyOf(r, 0);
        all[key].Add(key, r.Int(5));
        if (TReadingTotals* band = bands ? bands->At(key, DayFloor(r.Int(6))) : nullptr)
          band->Add(key, r.Int(5));
      });
  return all;
}

// Whether the store's trends, kept per serial over all its runs, answer the filter.
bool TrendsAnswer(const TFilter& f) {
  return !f.Serial && !f.SinceMs && !f.UntilMs && f.Verdicts.empty() && !f.Port && !f.Station &&
         !f.Operator && !f.Order && !f.RunId && !f.Destination;
}

std::vector<TSerialTrend> TrendsFromStore(TConnection& db, const TFilter& f) {
  std::vector<TSerialTrend> all;
  if (f.Job && *f.Job != TJob::Test) return all;
  db.Query("SELECT " + TrendColumns() + " FROM reading_trends WHERE " + TrendMayWatchSql, {},
           [&](const TRow& r) {
             TSerialTrend t{r.Text(0), KeyOf(r, 1), {}};
             t.Trend.Count = r.Int(6);
             t.Trend.Near = r.Int(7);
             t.Trend.NearBits = r.Int(8);
             for (std::size_t i = 0; i < std::size_t(TrendRuns); ++i) {
               const int f0 = 9 + int(i), l0 = 9 + TrendRuns + int(i);
               t.Trend.First[i] = r.IsNull(f0) ? 0 : r.Int(f0);
               t.Trend.Ring[i] = r.IsNull(l0) ? 0 : r.Int(l0);
             }
             all.push_back(std::move(t));
           });
  return all;
}

// The same, made of every judged reading of the selected test runs of the given programmers, each
// run's first counted value of a reading. A few dozen programmers to a statement, found through
// the index of serials: no statement sorts more than their runs, and what is held at once is
// theirs.
std::vector<TSerialTrend> TrendsFromRuns(TConnection& db, const std::string& where,
                                         const TParams& params,
                                         const std::vector<TFirstRun>& programmers) {
  constexpr std::size_t Chunk = 64;
  std::vector<TSerialTrend> all;
  for (std::size_t from = 0; from < programmers.size(); from += Chunk) {
    const std::size_t to = std::min(programmers.size(), from + Chunk);
    std::map<std::pair<std::string, TReadingKey>, std::pair<std::int64_t, TTrend>> some;
    std::string marks;
    TParams p = params;
    for (std::size_t i = from; i < to; ++i) {
      marks += i == from ? "?" : ", ?";
      p.push_back(programmers[i].Serial);
    }
    db.Query(
        "SELECT runs.serial, readings.command, readings.pin, readings.drive_word, readings.low, "
        "readings.high, readings.centivolts, runs.id FROM runs CROSS JOIN readings" +
            And(where, "runs.job = 'test' AND runs.serial IN (" + marks +
                           ") AND readings.run_id = runs.id AND readings.low IS NOT NULL AND "
                           "readings.high IS NOT NULL") +
            " ORDER BY runs.started_ms, runs.id, readings.seq",
        p, [&](const TRow& r) {
          const TReadingKey key = KeyOf(r, 1);
          auto& [run, trend] = some[{r.Text(0), key}];
          if (run == r.Int(7) && trend.Count > 0) return;
          if (trend.Add(key, r.Int(6))) run = r.Int(7);
        });
    for (auto& [at, trend] : some)
      if (trend.second.MayWatch()) all.push_back({at.first, at.second, trend.second});
  }
  return all;
}

// A reading's control chart: a subgroup per UTC day of the newest days, from the totals where
// they answer the filter, else from the reading's values in the runs; or the newest subgroups of
// runs in a row, read from the runs backwards along the index of start times.
TChartData ChartOf(TConnection& db, const TFilter& f, const std::string& where,
                   const TParams& params, const TReadingKey& key, const TSummaryLimits& limits,
                   bool totals, std::int64_t lastDay) {
  TChartData c;
  c.Key = key;
  c.RunsEach = std::max(0, limits.ChartRuns);
  const std::int64_t most = std::max(1, limits.ChartGroups);
  const TParams keyed{std::int64_t(key.Command), std::int64_t(key.Pin), std::int64_t(key.DriveWord),
                      key.Low, key.High};
  if (c.RunsEach == 0 && totals) {
    c.FromTotals = true;
    TParams p;
    const std::string w =
        And(TotalsWhere(f, p, false),
            "day > ? AND day <= ? AND command = ? AND pin = ? AND drive_word = ? AND low = ? AND "
            "high = ?");
    p = Join(Join(p, {lastDay - most, lastDay}), keyed);
    db.Query(
        "SELECT day, SUM(n), SUM(total), SUM(squares), MIN(least), MAX(most), SUM(marginal), "
        "SUM(outside), SUM(stuck) FROM reading_days" +
            w + " GROUP BY day ORDER BY day",
        p, [&](const TRow& r) {
          TSubgroup g;
          g.FromMs = r.Int(0) * DayMs;
          g.Totals.Count = r.Int(1);
          g.Totals.Sum = r.Int(2);
          g.Totals.Squares = r.Int(3);
          g.Totals.Least = r.OptInt64(4);
          g.Totals.Most = r.OptInt64(5);
          g.Totals.Marginal = r.Int(6);
          g.Totals.Outside = r.Int(7);
          g.Totals.Stuck = r.Int(8);
          c.Groups.push_back(g);
        });
    return c;
  }
  const std::string of =
      "readings.run_id = runs.id AND runs.job = 'test' AND readings.command = ? AND "
      "readings.pin = ? AND readings.drive_word = ? AND readings.low = ? AND readings.high = ?";
  const std::string select =
      "SELECT runs.started_ms, readings.centivolts FROM runs CROSS JOIN readings";
  if (c.RunsEach == 0) {
    db.Query(select + And(And(where, of), "runs.started_ms >= ? AND runs.started_ms < ?") +
                 " ORDER BY runs.started_ms, runs.id, readings.seq",
             Join(Join(params, keyed), {(lastDay - most + 1) * DayMs, (lastDay + 1) * DayMs}),
             [&](const TRow& r) {
               const std::int64_t day = r.Int(0) / DayMs - (r.Int(0) % DayMs < 0);
               if (c.Groups.empty() || c.Groups.back().FromMs != day * DayMs)
                 c.Groups.push_back({day * DayMs, {}});
               c.Groups.back().Totals.Add(key, r.Int(1));
             });
    return c;
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> newest;
  db.Query(select + And(where, of) +
               " ORDER BY runs.started_ms DESC, runs.id DESC, readings.seq DESC LIMIT ?",
           Join(Join(params, keyed), {most * c.RunsEach}),
           [&](const TRow& r) { newest.emplace_back(r.Int(0), r.Int(1)); });
  std::reverse(newest.begin(), newest.end());
  // Counted from the newest: the oldest subgroup may be short.
  const std::size_t each = std::size_t(c.RunsEach), cut = newest.size() % each;
  for (std::size_t i = 0; i < newest.size(); ++i) {
    if (i == 0 || (i >= cut && (i - cut) % each == 0)) c.Groups.push_back({newest[i].first, {}});
    c.Groups.back().Totals.Add(key, newest[i].second);
  }
  return c;
}

}  // namespace

TSummary Summarise(TConnection& db, const TFilter& f, const TSummaryLimits& limits,
                   const TWhere& whereOf, const TRunQuery& query, bool totals, bool trends,
                   bool serialDays) {
  TSummary s;
  TParams params;
  const std::string where = whereOf(f, params);

  // Where the store's running totals hold every run and answer the filter, the counts of runs,
  // of updates and of failed lines are read from them: their rows grow with the days, stations
  // and ports, never with the runs.
  s.FromTotals = totals && TotalsAnswer(f);
  TParams kept;
  const std::string keptWhere = s.FromTotals ? TotalsWhere(f, kept, true) : std::string();

  // Runs per day, job, station and verdict, in the order of their index.
  {
    std::map<std::pair<std::int64_t, TJob>, TDayCount> days;
    std::set<std::string> stations;
    // Rows alike are added up here; PostgreSQL groups them first, SQLite would sort them all.
    const bool grouped = db.Dialect() == TDialect::Postgres;
    db.Query(s.FromTotals
                 ? "SELECT day, job, station, verdict, " + std::string(grouped ? "SUM(n)" : "n") +
                       " FROM run_days" + keptWhere + (grouped ? " GROUP BY 1, 2, 3, 4" : "")
                 : "SELECT started_ms / " + std::to_string(DayMs) +
                       ", job, station, verdict, COUNT(*) FROM runs" + where +
                       " GROUP BY 1, 2, 3, 4",
             s.FromTotals ? kept : params, [&](const TRow& r) {
               const std::optional<TJob> job = ParseJob(r.Text(1));
               const std::optional<TVerdict> verdict = ParseVerdict(r.Text(3));
               if (!job || !verdict) return;
               TDayCount& d = days[{r.Int(0), *job}];
               d.Day = r.Int(0);
               d.Job = *job;
               d.Runs += r.Int(4);
               d.Good += Good(*verdict) ? r.Int(4) : 0;
               stations.insert(r.Text(2));
             });
    for (const auto& [key, d] : days)
      s.Days.push_back(d);
    s.Stations.assign(stations.begin(), stations.end());
  }
  if (s.Days.empty()) return s;
  // The first and the last run: one look each at the end of an index.
  std::optional<std::int64_t> first, last;
  db.Query("SELECT MIN(started_ms) FROM runs" + where, params,
           [&](const TRow& r) { first = r.OptInt64(0); });
  db.Query("SELECT MAX(started_ms) FROM runs" + where, params,
           [&](const TRow& r) { last = r.OptInt64(0); });
  // Stored times are not trusted: the period stays within the calendar the report can write.
  const auto sane = [](std::int64_t ms) { return std::clamp<std::int64_t>(ms, 0, LastMs); };
  if (first) s.FromMs = sane(f.SinceMs.value_or(*first));
  if (last) s.ToMs = std::max(sane(f.UntilMs.value_or(*last + 1)), *s.FromMs + 1);

  // Each programmer's first and last test run. Over a period, from the days' first and last
  // runs: a walk of the serials would pass every run of theirs outside the period. Otherwise the
  // serials are walked one index look-up at a time, so the work grows with the programmers, not
  // with their runs.
  if (s.FromTotals && serialDays && (f.SinceMs || f.UntilMs)) {
    s.FirstRuns = FirstRunsFromDays(db, f);
  } else {
    const std::string tests = And(where, "job = 'test'");
    db.Query("WITH RECURSIVE s(serial) AS (SELECT MIN(serial) FROM runs" +
                 And(tests, "serial IS NOT NULL") +
                 " UNION ALL SELECT (SELECT MIN(serial) FROM runs" +
                 And(tests, "serial > s.serial") +
                 ") FROM s WHERE s.serial IS NOT NULL) "
                 "SELECT s.serial, r.started_ms, r.verdict, r.station, r.port, "
                 "(SELECT verdict FROM runs" +
                 And(tests, "serial = s.serial") +
                 " ORDER BY started_ms DESC, id DESC LIMIT 1) FROM s JOIN runs r ON r.id = (SELECT "
                 "id FROM runs" +
                 And(tests, "serial = s.serial") +
                 " ORDER BY started_ms, id LIMIT 1) WHERE s.serial IS NOT NULL",
             Join(Join(params, params), Join(params, params)), [&](const TRow& r) {
               s.FirstRuns.push_back({r.Text(0), r.Int(1), r.Text(3), r.Text(4),
                                      r.Text(2) == "passed", r.Text(5) == "passed"});
             });
  }

  // Failed lines, from the few pins that failed (a partial index holds them).
  db.Query(s.FromTotals ? "SELECT pin, line, SUM(n) FROM line_days" + keptWhere +
                              " GROUP BY pin, line ORDER BY pin, line"
                        : "SELECT pins.pin, pins.line, COUNT(*) FROM pins CROSS JOIN runs" +
                              And(where, "runs.id = pins.run_id AND pins.passed = 0") +
                              " GROUP BY pins.pin, pins.line ORDER BY pins.pin, pins.line",
           s.FromTotals ? kept : params, [&](const TRow& r) {
             s.LineFailures.push_back({int(r.Int(0)), r.Text(1), r.Int(2)});
           });

  // Every judged reading of the test runs, counted for capability.
  for (const TDayCount& d : s.Days)
    s.TestRuns += d.Job == TJob::Test ? d.Runs : 0;
  {
    std::optional<TBandsOf> bands;
    if (s.FromMs && s.ToMs) bands.emplace(*s.FromMs, *s.ToMs, limits.Bands);
    TBandsOf* into = bands ? &*bands : nullptr;
    s.Readings = s.FromTotals ? FromTotals(db, f, into) : FromRuns(db, where, params, into);
    if (bands) bands->Into(s);
  }

  // Control charts of the readings of lowest Cpk.
  if (s.ToMs) {
    std::vector<std::pair<double, TReadingKey>> lowest;
    for (const auto& [key, totals] : s.Readings)
      if (const std::optional<double> cpk = CapabilityOf(key, totals).Cpk)
        lowest.emplace_back(*cpk, key);
    std::stable_sort(lowest.begin(), lowest.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::int64_t lastDay = (*s.ToMs - 1) / DayMs;
    for (std::size_t i = 0; i < lowest.size() && i < std::size_t(std::max(0, limits.Charts)); ++i)
      s.Charts.push_back(
          ChartOf(db, f, where, params, lowest[i].second, limits, s.FromTotals, lastDay));
  }

  // The watch list: every programmer's trends; the programmers it names drawn over the period.
  s.TrendsFromStore = trends && TrendsAnswer(f);
  s.Trends =
      s.TrendsFromStore ? TrendsFromStore(db, f) : TrendsFromRuns(db, where, params, s.FirstRuns);
  std::sort(s.Trends.begin(), s.Trends.end(), [](const TSerialTrend& a, const TSerialTrend& b) {
    return std::tie(a.Serial, a.Key) < std::tie(b.Serial, b.Key);
  });

  // Readings: the programmers most at risk drawn over the period.
  if (s.FromMs && s.ToMs) {
    std::vector<std::string> watched;
    if (f.Serial) {
      watched.push_back(*f.Serial);
    } else {
      for (const TWatch& w : WatchList(s))
        if (watched.size() < std::size_t(std::max(0, limits.WatchedProgrammers)) &&
            std::find(watched.begin(), watched.end(), w.Serial) == watched.end())
          watched.push_back(w.Serial);
    }
    // Only those drawn are kept: the rest are read only when one before them has no runs to draw.
    const std::size_t drawn = std::size_t(std::max(0, limits.DrawnProgrammers));
    for (const std::string& serial : watched) {
      if (s.Watched.size() >= drawn) break;
      TFilter one = f;
      one.Serial = serial;
      TParams p;
      const std::string w = whereOf(one, p);
      TWatched x{serial, Spread(db, w, p, *s.FromMs, *s.ToMs, limits.WatchedPoints, s.Runs)};
      if (!x.Spread.empty()) s.Watched.push_back(std::move(x));
    }
    s.Drawn = std::min(s.Watched.size(), std::size_t(std::max(0, limits.DrawnProgrammers)));
  }

  // Updates: how the versions went, and where the failed ones stopped. Alike counts in the order
  // of their versions, so both ways give one order.
  db.Query(s.FromTotals
               ? "SELECT verdict, version_before, version_after, SUM(n) FROM run_days" +
                     And(keptWhere, "job = 'update'") + " GROUP BY 1, 2, 3 ORDER BY 4 DESC, 2, 3, 1"
               : "SELECT verdict, COALESCE(version_before, -1), COALESCE(version_after, -1), "
                 "COUNT(*) FROM runs" +
                     And(where, "job = 'update'") + " GROUP BY 1, 2, 3 ORDER BY 4 DESC, 2, 3, 1",
           s.FromTotals ? kept : params, [&](const TRow& r) {
             if (const std::optional<TVerdict> v = ParseVerdict(r.Text(0)))
               s.Transitions.push_back({*v, KeptVersion(r, 1), KeptVersion(r, 2), r.Int(3)});
           });
  // Where failed updates stopped: told by what they had learnt, as their JUnit cases are.
  db.Query(s.FromTotals
               ? "SELECT 1 - serial_known, CASE WHEN version_before < 0 THEN 1 ELSE 0 END, "
                 "SUM(n) FROM run_days" +
                     And(keptWhere, "job = 'update' AND verdict = 'failed'") + " GROUP BY 1, 2"
               : "SELECT CASE WHEN serial IS NULL THEN 1 ELSE 0 END, "
                 "CASE WHEN version_before IS NULL THEN 1 ELSE 0 END, COUNT(*) FROM runs" +
                     And(where, "job = 'update' AND verdict = 'failed'") + " GROUP BY 1, 2",
           s.FromTotals ? kept : params, [&](const TRow& r) {
             TRunRecord update;
             update.Job = TJob::Update;
             if (r.Int(0) == 0) update.Serial = "";
             if (r.Int(1) == 0) update.VersionBefore = 0;
             s.FailedUpdateSteps[FailedUpdateStep(update)] += r.Int(2);
           });

  TFilter newest = f;
  newest.Limit = std::min<std::int64_t>(f.Limit.value_or(limits.ListedRuns), limits.ListedRuns);
  s.Newest = query(newest, TDetail::FailedPins);
  return s;
}

}  // namespace kiv::results::db
