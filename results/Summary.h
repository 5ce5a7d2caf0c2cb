#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Record.h"

namespace kiv::results {

// What the report shows of a selection of runs, read from the store with the counting done by the
// database: the work grows with the chart's points and the programmers, not with the runs.

// A UTC day in milliseconds; days are counted from 1970 (the store's index on runs holds
// started_ms / 86400000).
inline constexpr std::int64_t DayMs = 86400000;

// A judged reading, told apart by what was driven for it and the window it was judged against
// (a 5 V run's window is another than a 3.3 V run's).
struct TReadingKey {
  int Command = 0;
  int Pin = 0;
  int DriveWord = 0;
  std::int64_t Low = 0, High = 0;
  auto operator<=>(const TReadingKey&) const = default;
};

// Where a judged reading lies against its window. Stuck: outside it by more than the window's
// width, a line that never moved (left floating, or at a rail); counted apart and left out of
// the spread, which it would say nothing true about.
enum class TPlace { Inside, Marginal, Outside, Stuck };
TPlace PlaceOf(const TReadingKey& key, std::int64_t centivolts);

// Running totals of a judged reading over many runs: what its capability is worked out from,
// kept by the store as it records (per day, station and port) and added up for a selection.
// Stuck readings, and values no measurement can have (outside 0 to 65535 cV), are counted in
// Stuck alone.
struct TReadingTotals {
  std::int64_t Count = 0, Sum = 0, Squares = 0;
  std::optional<std::int64_t> Least, Most;
  std::int64_t Marginal = 0, Outside = 0, Stuck = 0;
  void Add(const TReadingKey& key, std::int64_t centivolts);
  void Merge(const TReadingTotals& other);
};

// How many of a programmer's first and of its last values of a reading are kept for its trend.
inline constexpr int TrendRuns = 10;

// A programmer's values of one judged reading in the order they were recorded, kept in brief:
// how many, the first TrendRuns of them and a ring of the last TrendRuns, and how many of those in
// the ring lie near a limit (NearOf). The store keeps one per serial and reading as it records;
// the same is made of the runs for a filter the store's cannot answer. Stuck readings and values
// no measurement can have are left out, as capability leaves them out.
struct TTrend {
  std::int64_t Count = 0;
  std::array<std::int64_t, TrendRuns> First{}, Ring{};  // Ring[i % TrendRuns]: the i-th value
  std::int64_t Near = 0;                                // of the values in the ring
  std::int64_t NearBits = 0;                            // bit j: Ring[j] is near
  // False for a value left out (Counts).
  bool Add(const TReadingKey& key, std::int64_t centivolts);
  static bool Counts(const TReadingKey& key, std::int64_t centivolts);
  // Whether the watch list might name it: near a limit in at least half of the last runs its
  // trend is judged on (WatchRuns). What the store's index of trends holds (TrendMayWatchSql).
  bool MayWatch() const;
  // How many runs at each end its trend is judged on: half its runs, from 1 to TrendRuns.
  std::int64_t WatchRuns() const;
  // The first and the last n values (n at most TrendRuns and Count), oldest first.
  std::vector<std::int64_t> FirstValues(std::int64_t n) const;
  std::vector<std::int64_t> LastValues(std::int64_t n) const;
};
// Whether a value lies within NearShare of its window's width from a limit, or beyond it.
bool NearOf(const TReadingKey& key, std::int64_t centivolts);

// One programmer's trend of one reading.
struct TSerialTrend {
  std::string Serial;
  TReadingKey Key;
  TTrend Trend;
};

// A control chart's subgroup of one judged reading: its readings of a UTC day, or of a number of
// runs in a row; stuck readings counted apart (Totals.Stuck).
struct TSubgroup {
  std::int64_t FromMs = 0;  // the day's start, or the first run's
  TReadingTotals Totals;
};
struct TChartData {
  TReadingKey Key;
  int RunsEach = 0;               // 0: a subgroup per UTC day
  bool FromTotals = false;        // the days added up from the store's running totals
  std::vector<TSubgroup> Groups;  // oldest first
};

// A run that readings were read of: where and when it ran.
struct TRunInfo {
  std::int64_t Id = 0;
  std::int64_t StartedMs = 0;
  std::string Serial, Station, Port;
};

// One judged reading of one run; Run is the run's place in TSummary::Runs. Kept small: a report
// holds some ten thousand of them.
struct TPoint {
  std::uint32_t Run = 0;
  std::int64_t StartedMs = 0;
  std::int64_t Centivolts = 0;
};
using TSeries = std::map<TReadingKey, std::vector<TPoint>>;  // each oldest first

// Runs of a job on a UTC day (days since 1970).
struct TDayCount {
  std::int64_t Day = 0;
  TJob Job = TJob::Test;
  std::int64_t Runs = 0, Good = 0;
};

// A programmer's first test run of the selection, and whether its last test run passed: what
// its yields are counted from (TYieldCount).
struct TFirstRun {
  std::string Serial;
  std::int64_t StartedMs = 0;
  std::string Station, Port;
  bool Passed = false;
  bool LastPassed = false;
};

struct TLineFailures {
  int Pin = 0;
  std::string Line;
  std::int64_t Failed = 0;
};

// Updates that ended alike: the verdict and the versions before and after.
struct TTransition {
  TVerdict Verdict = TVerdict::Written;
  std::optional<std::int64_t> Before, After;
  std::int64_t Count = 0;
};

// A programmer drawn in colour: its readings spread over the selection.
struct TWatched {
  std::string Serial;
  TSeries Spread;
};

struct TSummary {
  // The selection's period: the filter's bounds where it gives them, else its first and last run.
  std::optional<std::int64_t> FromMs, ToMs;
  std::vector<TDayCount> Days;
  std::vector<std::string> Stations;
  std::vector<TFirstRun> FirstRuns;
  std::vector<TLineFailures> LineFailures;
  // Every judged reading of the selection's test runs over the period, in stretches of BandDays
  // whole UTC days from the period's first (at most TSummaryLimits::Bands of them), oldest first;
  // stretches without readings left out. Counted as Readings are: from the running totals, or by
  // reading the runs.
  std::map<TReadingKey, std::vector<TSubgroup>> Bands;
  std::int64_t BandDays = 1;
  std::vector<TRunInfo> Runs;  // of the watched programmers' points
  // The watch list's programmers, most at risk first.
  std::vector<TWatched> Watched;
  std::size_t Drawn = 0;  // the first of them, drawn in colour
  // Every programmer's trend of every reading that may be near a limit (TTrend::Near in at least
  // half of the last runs a trend is judged on): the rest cannot be on the watch list. From the
  // store's trends, kept as it records, or made of the runs (a filter those cannot answer).
  std::vector<TSerialTrend> Trends;
  bool TrendsFromStore = false;
  std::vector<TTransition> Transitions;
  std::map<std::string, std::int64_t> FailedUpdateSteps;
  std::vector<TRunRecord> Newest;  // newest first, with the pins that failed
  // Every judged reading of the selection's test runs, and how they were counted: from the
  // store's running totals, or by reading the runs (a filter the totals cannot answer).
  std::map<TReadingKey, TReadingTotals> Readings;
  bool FromTotals = false;
  std::int64_t TestRuns = 0;  // the test runs they come from
  // Control charts of the readings of lowest Cpk (TSummaryLimits::Charts).
  std::vector<TChartData> Charts;
};

// How much the summary reads: the stretches of days of the readings' charts, programmers of the
// watch list drawn in them and how many of them in colour, their points, runs listed.
struct TSummaryLimits {
  int Bands = 200;
  int WatchedProgrammers = 20;
  int DrawnProgrammers = 6;
  int WatchedPoints = 60;
  // Control charts: how many readings (those of lowest Cpk), their subgroups (0: a UTC day each,
  // from the running totals where they answer the filter; N: N runs in a row, read from the
  // runs), and at most how many of the newest subgroups (of days: the days up to the period's
  // last).
  int Charts = 2;
  int ChartRuns = 0;
  int ChartGroups = 250;
  int ListedRuns = 200;
};

}  // namespace kiv::results
