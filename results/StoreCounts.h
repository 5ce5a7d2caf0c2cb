#pragma once

#include <optional>
#include <string>
#include <vector>

#include "DayCounts.h"
#include "Record.h"

namespace kiv::results {

// The jobs that stored records make up, oldest first: each record is a run of its own, except an
// update that did not fail followed at once by a test on the same port (a station's update+test),
// which is one job with the test's verdict, as its tile showed it.
std::vector<TCountedRun> CountedRuns(std::vector<TRunRecord> records);

// A station's summary that survives a restart: today's runs of this station as the store of
// results holds them when it starts, then every run shown since. The store is read once; a run
// shown is counted at once, without waiting for its record to be written.
class TStoreCounts final : public TCountSource {
 public:
  // location: a file name or a postgresql:// URI (not empty). station: as the records name it.
  explicit TStoreCounts(const std::string& location, std::string station = HostName(),
                        TMemoryCounts::TNow now = NowUtcMs);
  void Shown(const TCountedRun& run) override { Memory.Shown(run); }
  TDayCounts Today() override { return Memory.Today(); }
  // Why the store could not be read (its runs are then not counted), as one line; nullopt when
  // it was read or holds nothing yet.
  const std::optional<std::string>& Problem() const { return Trouble; }

 private:
  TMemoryCounts Memory;
  std::optional<std::string> Trouble;
};

}  // namespace kiv::results
