#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Outcome.h"

namespace kiv {

// One job as a station's summary counts it: a test, an update, or an update and the test after
// it, with the verdict its tile shows.
struct TCountedRun {
  std::int64_t StartedMs = 0;  // UTC milliseconds
  std::string Serial;          // empty when the programmer never named itself
  TLaneVerdict Verdict = TLaneVerdict::Error;
  // Whether the job tested the programmer (a test, or an update and the test after it). An
  // update alone counts as a run and its verdict, but not for yield.
  bool Tested = true;
};

// First-pass and final yield, counted one way wherever they are shown (the station's figures,
// history's totals, the report): of the programmers (by serial number) with a test run in the
// period, the share whose first test run of the period passed (first pass) and the share whose
// last one passed (final). Updates are no test runs; a run of a programmer that never named
// itself belongs to no programmer.
struct TYieldCount {
  std::int64_t Programmers = 0, FirstPass = 0, Final = 0;
  void Add(bool firstPassed, bool lastPassed) {
    ++Programmers;
    FirstPass += firstPassed;
    Final += lastPassed;
  }
  // In whole per cent, rounded down so that 99.6 % is not shown as a perfect 100; nullopt
  // without programmers.
  static std::optional<int> Percent(std::int64_t part, std::int64_t programmers) {
    if (programmers <= 0) return std::nullopt;
    return static_cast<int>(100 * part / programmers);
  }
};

// Today's figures. A programmer is known by its serial number: one that never named itself counts
// as a run and its verdict, but as no programmer.
struct TDayCounts {
  int Runs = 0, Passed = 0, Failed = 0, Errors = 0;
  int Programmers = 0;  // serial numbers tested today (TYieldCount)
  int FirstPassed = 0;  // of them, those whose first test run today passed
  int FinalPassed = 0;  // and those whose last test run today passed
  // First-pass yield in whole per cent (TYieldCount::Percent); nullopt before the first
  // programmer.
  std::optional<int> YieldPercent() const;
};

// The UTC millisecond at which the local day that holds utcMs began (local midnight).
std::int64_t LocalDayStartMs(std::int64_t utcMs);
// A date of a filter: "YYYY-MM-DD" (UTC; the day's start, or with endOfDay the next day's start,
// so an until day is included) or "YYYY-MM-DDTHH:MM:SSZ", in UTC milliseconds. nullopt: not a
// date.
std::optional<std::int64_t> ParseDate(const std::string& text, bool endOfDay);
// The local time at utcMs as "YYYY-MM-DD HH:MM:SS"; UTC where the system cannot convert it.
std::string LocalTimeText(std::int64_t utcMs);
// Now, in UTC milliseconds.
std::int64_t NowUtcMs();

// Counts the runs of one local day. Runs may come in any order: a programmer's first run is the
// one that started first.
class TDayTally {
 public:
  explicit TDayTally(std::int64_t dayStartMs = 0) : DayStart(dayStartMs) {}
  std::int64_t Day() const { return DayStart; }
  // Runs that started before the day are not today's and are left out.
  void Add(const TCountedRun& run);
  TDayCounts Counts() const;

 private:
  struct TEnd {
    std::int64_t StartedMs;
    TLaneVerdict Verdict;
  };
  std::int64_t DayStart;
  TDayCounts Totals;
  std::map<std::string, std::pair<TEnd, TEnd>> Tests;  // by serial: its first and last test run
};

// A port's last job of the day as the store of results kept it: what a station that starts again
// needs to leave a programmer alone that already passed with the same job.
struct TLastJob {
  std::string Port;
  TCountedRun Run;           // its first run's start, the serial, the verdict its tile showed
  TJob Job = TJob::Test;     // an update and the test right after it: UpdateTest
  int PowerIndex = 0;        // the test's supply
  std::string LimitsSha256;  // the test's limits table; empty: not known
  // The image the update carried, as its record names it.
  int ImageVersion = 0;
  std::string ImageInfo;
  std::int64_t ImageEndOffset = 0;
};

// Where a station window gets its summary. It is told of every run at the moment the run's tile
// shows its verdict, so the figures and the tiles never disagree.
class TCountSource {
 public:
  virtual ~TCountSource() = default;
  virtual void Shown(const TCountedRun& run) = 0;
  // Today's figures; a new day starts from nothing.
  virtual TDayCounts Today() = 0;
  // Each port's last job of today that was there when the source was made, one per port; none
  // where the source knows no earlier runs.
  virtual std::vector<TLastJob> LastJobs() const { return {}; }
  // A source that counts on from what this one holds now, for a second board shown the same
  // runs (the panel beside the station window): both show the same figures, and neither counts
  // the other's.
  virtual std::unique_ptr<TCountSource> Copy() const = 0;
};

// The runs shown since this process started (after those it was seeded with), for today.
class TMemoryCounts final : public TCountSource {
 public:
  using TNow = std::function<std::int64_t()>;  // UTC milliseconds
  explicit TMemoryCounts(TNow now = NowUtcMs);
  void Shown(const TCountedRun& run) override;
  TDayCounts Today() override;
  std::unique_ptr<TCountSource> Copy() const override {
    return std::make_unique<TMemoryCounts>(*this);
  }

 private:
  void Roll();
  TNow Now;
  TDayTally Tally;
};

}  // namespace kiv
