#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DayCounts.h"
#include "Summary.h"

namespace kiv::results {

// The figures the report draws, worked out from a summary. No drawing here, so each figure can be
// checked against one worked out by hand.

// A reading within this share of its window's width from a limit is marginal.
inline constexpr double MarginalShare = 0.10;
// A reading that moved toward a limit is worth a look once it lies in the quarter of its window
// nearest that limit; further in, a move of a tenth is the line's own noise on a narrow window.
inline constexpr double NearShare = 0.25;

// A judged reading's spread against its window: mean, sample standard deviation and Cpk (the
// distance from the mean to the nearer limit in three standard deviations; none without spread
// or with fewer than two readings), and the share of readings inside the window but in a
// marginal band.
struct TCapability {
  std::int64_t Count = 0;
  double Mean = 0, Sd = 0;
  std::optional<double> Cpk;
  double Marginal = 0;
};
TCapability CapabilityOf(const TReadingKey& key, const TReadingTotals& totals);
// The same of the points, stuck readings left out.
TCapability CapabilityOf(const TReadingKey& key, const std::vector<TPoint>& points);

// How far a reading lies inside its window, as a share of the window's width: 0 on a limit,
// 0.5 in its middle, below 0 outside.
double MarginOf(const TReadingKey& key, double centivolts);

// A window whose low limit is ground or below has one side only: a line left low reads at ground
// at best, so only its high limit can be neared. Its Cpk and margin count the high side alone.
bool OneSided(const TReadingKey& key);

// A control chart of a reading's subgroups (TChartData): each subgroup's mean against the centre
// line, the mean of every reading charted, and limits three standard errors of the subgroup's
// mean to each side, the standard deviation pooled within the subgroups. Stuck readings are left
// out of the figures and counted per subgroup, to be shown apart.
struct TControlPoint {
  std::int64_t FromMs = 0;
  std::int64_t Count = 0, Stuck = 0;
  double Mean = 0, Lower = 0, Upper = 0;  // centivolts
  bool Outside() const { return Count > 0 && (Mean < Lower || Mean > Upper); }
};
struct TControlChart {
  TReadingKey Key;
  int RunsEach = 0;  // 0: a subgroup per UTC day
  bool FromTotals = false;
  double Centre = 0, Sigma = 0;  // centivolts
  std::int64_t Count = 0, Stuck = 0;
  std::vector<TControlPoint> Points;  // oldest first
};
TControlChart ControlChartOf(const TChartData& data);

// Pass rate over the whole period in bins of a day, a week (from Monday) or a month, whichever
// keeps the bins at most maxBins; bins without runs stay, so the axis is the period.
enum class TBinWidth { Day, Week, Month };
struct TBin {
  std::int64_t FirstDay = 0;  // days since 1970, UTC
  std::string Label;          // "12-16", "W51 12-15", "2025-12"
  std::int64_t TestRuns = 0, TestGood = 0, UpdateRuns = 0, UpdateGood = 0;
};
struct TBinning {
  TBinWidth Width = TBinWidth::Day;
  std::vector<TBin> Bins;
};
TBinning PassRateBins(const std::vector<TDayCount>& days, std::int64_t fromMs, std::int64_t toMs,
                      std::size_t maxBins = 62);
const char* BinWidthName(TBinWidth width);  // "day", "week", "month"

// First-pass and final yield of the programmers tested (TYieldCount), each programmer counted in
// the bin, station and port of its first test run.
struct TYieldRow : TYieldCount {
  std::string Key;      // the day, week or month; the station; the port
  std::string Station;  // the port's station
};
struct TYield {
  TYieldRow All;
  std::vector<TYieldRow> PerBin, PerStation, PerPort;
};
TYield YieldOf(const std::vector<TFirstRun>& firstRuns, const TBinning& binning);

// Which bin of the binning a day falls in; the last bin for days after it.
std::size_t BinOf(const TBinning& binning, std::int64_t day);

// The watch list: every programmer's trend of every reading (TTrend), judged on all of its runs.
// With h its WatchRuns, a reading that moved toward a limit (the median of its last h runs by at
// least MarginalShare of the window from the median of its first h, ending within NearShare of
// that limit), or whose last h runs' median lies inside its window within MarginalShare of a
// limit. Most at risk first: nearest their limit.
inline constexpr std::size_t WatchListShown = 20;
struct TWatch {
  std::string Serial;
  TReadingKey Key;
  std::int64_t Runs = 0;       // the programmer's values of the reading
  std::int64_t Judged = 0;     // runs at each end the trend is judged on
  double Before = 0, Now = 0;  // medians of its first and its last Judged runs, centivolts
  bool Drifting = false;       // moved toward Limit; else it lies near it
  std::int64_t Limit = 0;      // the limit it moved toward, or lies nearest, centivolts
  double Margin = 0;           // MarginOf Now
  std::string Why;
  double Trend() const { return Now - Before; }
};
std::optional<TWatch> Judge(const std::string& serial, const TReadingKey& key, const TTrend& trend);
// Every programmer the watch list names, most at risk first (the report shows WatchListShown).
std::vector<TWatch> WatchList(const TSummary& summary);

// Every figure a report gives of a summary, worked out once, so the HTML report and its JSON form
// cannot differ. The period runs [FromMs, ToMs): the selection's, else the moment generated.
struct TReportFigures {
  std::int64_t FromMs = 0, ToMs = 1;
  std::int64_t Runs = 0, Good = 0, Tests = 0;  // tests: test runs; the rest are updates
  TBinning Bins;
  TYield Yield;
  std::vector<TWatch> Watch;
  // Every judged reading, lowest Cpk first (none last), and the stuck readings left out of them.
  std::vector<std::pair<TReadingKey, TCapability>> Capability;
  std::int64_t Stuck = 0;
};
TReportFigures FiguresOf(const TSummary& summary, std::int64_t generatedMs);

}  // namespace kiv::results
