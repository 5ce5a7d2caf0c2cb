#include "StoreCounts.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "Store.h"

namespace kiv::results {

namespace {

// An update's end and the start of the test after it lie this close on the lane's clock.
constexpr std::int64_t FollowMs = 3000;

}  // namespace

std::vector<TLastJob> StoredJobs(std::vector<TRunRecord> records) {
  std::stable_sort(records.begin(), records.end(), [](const TRunRecord& a, const TRunRecord& b) {
    return a.StartedMs < b.StartedMs;
  });
  std::vector<TLastJob> jobs;
  std::vector<bool> taken(records.size(), false);
  const auto tested = [](TLastJob& job, const TRunRecord& t) {
    job.Run.Verdict = LaneVerdictOf(t.Verdict);
    job.Run.Tested = true;
    if (t.Serial) job.Run.Serial = *t.Serial;
    job.PowerIndex = t.PowerIndex.value_or(0);
    job.LimitsSha256 = t.LimitsSha256.value_or("");
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (taken[i]) continue;
    const TRunRecord& r = records[i];
    TLastJob job;
    job.Port = r.Port;
    job.Job = r.Job;
    job.Run = {r.StartedMs, r.Serial.value_or(""), LaneVerdictOf(r.Verdict), false};
    if (r.Job == TJob::Test) tested(job, r);
    if (r.Job == TJob::Update) {
      job.ImageVersion = r.CarriedVersion.value_or(0);
      job.ImageInfo = r.CarriedInfo.value_or("");
      job.ImageEndOffset = r.CarriedEndOffset.value_or(0);
    }
    if (r.Job == TJob::Update && job.Run.Verdict == TLaneVerdict::Pass) {
      const std::int64_t end = r.StartedMs + r.DurationMs;
      for (std::size_t j = i + 1; j < records.size() && records[j].StartedMs <= end + FollowMs;
           ++j) {
        const TRunRecord& t = records[j];
        if (taken[j] || t.Job != TJob::Test || t.Port != r.Port || t.StartedMs < end - FollowMs)
          continue;
        taken[j] = true;
        job.Job = TJob::UpdateTest;
        tested(job, t);
        break;
      }
    }
    jobs.push_back(std::move(job));
  }
  return jobs;
}

TStoreCounts::TStoreCounts(const std::string& location, std::string station,
                           TMemoryCounts::TNow now, const std::string& spool)
    : Memory(now) {
  TFilter today;
  today.SinceMs = LocalDayStartMs(now());
  today.Station = station;
  TStoreOptions options;
  options.Create = false;
  options.ReadOnly = true;
  std::vector<TRunRecord> mine;
  std::set<std::string> ids;
  const auto read = [&](const std::string& where) {
    // A store not made yet holds no runs: nothing to count and nothing wrong.
    std::error_code ec;
    if (!TStore::IsPostgresUri(where) && !std::filesystem::exists(where, ec)) return;
    try {
      for (TRunRecord& r : TStore::Open(where, options)->Query(today, TDetail::Runs)) {
        // Forwarded while the two were read: in both, counted once.
        if (!r.RunId.empty() && !ids.insert(r.RunId).second) continue;
        mine.push_back(std::move(r));
      }
    } catch (const std::exception& e) {
      if (!Trouble)
        Trouble = "Today's runs not read from " + TStore::Describe(where) + ": " + e.what();
    }
  };
  if (!spool.empty() && TStore::IsPostgresUri(location)) read(spool);
  read(location);
  std::map<std::string, TLastJob> last;  // by port
  for (TLastJob& job : StoredJobs(std::move(mine))) {
    Memory.Shown(job.Run);
    std::string port = job.Port;
    last[port] = std::move(job);
  }
  for (auto& [port, job] : last)
    Last.push_back(std::move(job));
}

}  // namespace kiv::results
