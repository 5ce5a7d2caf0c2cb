#include "StoreCounts.h"

#include <algorithm>
#include <filesystem>

#include "Store.h"

namespace kiv::results {

namespace {

// An update's end and the start of the test after it lie this close on the lane's clock.
constexpr std::int64_t FollowMs = 3000;

}  // namespace

std::vector<TCountedRun> CountedRuns(std::vector<TRunRecord> records) {
  std::stable_sort(records.begin(), records.end(), [](const TRunRecord& a, const TRunRecord& b) {
    return a.StartedMs < b.StartedMs;
  });
  std::vector<TCountedRun> runs;
  std::vector<bool> taken(records.size(), false);
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (taken[i]) continue;
    const TRunRecord& r = records[i];
    TCountedRun run{r.StartedMs, r.Serial.value_or(""), LaneVerdictOf(r.Verdict)};
    if (r.Job == TJob::Update && run.Verdict == TLaneVerdict::Pass) {
      const std::int64_t end = r.StartedMs + r.DurationMs;
      for (std::size_t j = i + 1; j < records.size() && records[j].StartedMs <= end + FollowMs;
           ++j) {
        const TRunRecord& t = records[j];
        if (taken[j] || t.Job != TJob::Test || t.Port != r.Port || t.StartedMs < end - FollowMs)
          continue;
        taken[j] = true;
        run.Verdict = LaneVerdictOf(t.Verdict);
        if (t.Serial) run.Serial = *t.Serial;
        break;
      }
    }
    runs.push_back(run);
  }
  return runs;
}

TStoreCounts::TStoreCounts(const std::string& location, std::string station,
                           TMemoryCounts::TNow now)
    : Memory(now) {
  // A store not made yet holds no runs: nothing to count and nothing wrong.
  std::error_code ec;
  if (!TStore::IsPostgresUri(location) && !std::filesystem::exists(location, ec)) return;
  try {
    TFilter today;
    today.SinceMs = LocalDayStartMs(now());
    today.Station = station;
    TStoreOptions options;
    options.Create = false;
    options.ReadOnly = true;
    std::vector<TRunRecord> mine = TStore::Open(location, options)->Query(today, TDetail::Runs);
    for (const TCountedRun& run : CountedRuns(std::move(mine)))
      Memory.Shown(run);
  } catch (const std::exception& e) {
    Trouble = "Today's runs not read from " + TStore::Describe(location) + ": " + e.what();
  }
}

}  // namespace kiv::results
