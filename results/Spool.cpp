#include "Spool.h"

#include <filesystem>

namespace kiv::results {

std::string SpoolPath(const std::string& settingsFile) {
  return (std::filesystem::path(settingsFile).parent_path() / SpoolFileName).string();
}

TForwarded ForwardSpool(TStore& spool, TStore& central, const std::string& destination,
                        const std::function<bool()>& stop) {
  // Taken out in batches: one synced spool commit per batch instead of one per run keeps a long
  // backlog moving at the server's pace. A run forwarded but not yet taken out is harmless.
  constexpr std::int64_t Batch = 200;
  TForwarded done;
  done.Claimed = spool.Claim(destination);
  for (;;) {
    if (stop && stop()) break;
    const std::vector<TRunRecord> runs = spool.Query(
        {.Limit = Batch, .Destination = destination, .OldestFirst = true}, TDetail::All);
    if (runs.empty()) break;
    std::vector<std::string> sent;
    for (const TRunRecord& run : runs) {
      if (stop && stop()) break;
      TWritten written;
      try {
        written = central.Put(run);
      } catch (const std::exception& e) {
        done.Failure = e.what();
        break;
      }
      sent.push_back(run.RunId);
      if (written.Kept == TKept::New) ++done.Forwarded;
      if (written.Kept == TKept::Repeat) ++done.Repeats;
      if (written.Kept == TKept::Conflict) done.Conflicts.push_back(run.RunId);
    }
    spool.Remove(sent);
    if (done.Failure || sent.size() < runs.size()) break;
  }
  const TForwarded waiting = WhatWaits(spool, destination);
  done.Left = waiting.Left;
  done.Elsewhere = waiting.Elsewhere;
  return done;
}

TForwarded WhatWaits(TStore& spool, const std::string& destination) {
  TForwarded waiting;
  for (const auto& [to, runs] : spool.CountByDestination()) {
    if (to == destination)
      waiting.Left = runs;
    else if (to)
      waiting.Elsewhere.emplace_back(*to, runs);
  }
  return waiting;
}

std::string OnlySpooledLine(const std::string& spool, const std::string& central) {
  return "Run kept only in the spool " + spool + " until " + TStore::Describe(central) +
         " takes it";
}

std::string ClaimedLine(const std::string& spool, const std::string& central, std::int64_t runs) {
  return std::to_string(runs) + (runs == 1 ? " run" : " runs") + " in the spool " + spool +
         " kept before the spool knew where runs were going " + (runs == 1 ? "is" : "are") +
         " taken as meant for " + TStore::Describe(central);
}

std::string ElsewhereLine(const std::string& spool, const std::string& destination,
                          std::int64_t runs) {
  return std::to_string(runs) + (runs == 1 ? " run waits" : " runs wait") + " in the spool " +
         spool + " for " + TStore::Describe(destination) + ", not forwarded here";
}

std::string ConflictLine(const std::string& central, const std::string& runId) {
  return "Run " + runId + " not forwarded: " + TStore::Describe(central) +
         " holds another run of that id, which it keeps";
}

std::string LeftWaitingLine(const std::string& spool, const std::string& central, std::int64_t runs,
                            const std::string& bound) {
  const char* them = runs == 1 ? "it" : "them";
  return std::to_string(runs) + (runs == 1 ? " run waits" : " runs wait") + " in the spool " +
         spool + " for " + TStore::Describe(central) + ", which did not take " + them + " within " +
         bound + "; the next program or kivprog sync forwards " + them;
}

std::string SpoolFailureLine(const std::string& spool, const std::string& central,
                             const std::string& reason) {
  return "Runs kept in the spool " + spool + " until " + TStore::Describe(central) +
         " takes them: " + reason;
}

}  // namespace kiv::results
