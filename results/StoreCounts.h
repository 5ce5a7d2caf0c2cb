#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DayCounts.h"
#include "Record.h"

namespace kiv::results {

// The jobs that stored records make up, oldest first: each record is a run of its own, except an
// update that did not fail followed at once by a test on the same port (a station's update+test),
// which is one job with the test's verdict, as its tile showed it.
std::vector<TLastJob> StoredJobs(std::vector<TRunRecord> records);

// A station's summary that survives a restart: today's runs of this station as the store of
// results holds them when it starts, then every run shown since. Where the store is a central
// server, its spool is read too (first, so that a run forwarded meanwhile is found in one of the
// two; one found in both counts once, by its run id): runs that wait there are counted, and a
// server that is down at the start leaves them counted rather than none. The stores are read
// once; a run shown is counted at once, without waiting for its record to be written. Of the
// runs read, the station keeps each port's last job, never every run.
class TStoreCounts final : public TCountSource {
 public:
  // location: a file name or a postgresql:// URI (not empty). station: as the records name it.
  // spool: the spool's file, or empty.
  explicit TStoreCounts(const std::string& location, std::string station = HostName(),
                        TMemoryCounts::TNow now = NowUtcMs, const std::string& spool = {});
  void Shown(const TCountedRun& run) override { Memory.Shown(run); }
  TDayCounts Today() override { return Memory.Today(); }
  std::vector<TLastJob> LastJobs() const override { return Last; }
  std::unique_ptr<TCountSource> Copy() const override {
    return std::make_unique<TStoreCounts>(*this);
  }
  // Why a store could not be read (its runs are then not counted), as one line; nullopt when
  // both were read or hold nothing yet.
  const std::optional<std::string>& Problem() const { return Trouble; }

 private:
  TMemoryCounts Memory;
  std::vector<TLastJob> Last;
  std::optional<std::string> Trouble;
};

}  // namespace kiv::results
