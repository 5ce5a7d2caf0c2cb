#include "Spool.h"

#include <algorithm>
#include <filesystem>
#include <future>

namespace kiv::results {

std::string SpoolPath(const std::string& settingsFile) {
  return (std::filesystem::path(settingsFile).parent_path() / SpoolFileName).string();
}

TStoreOptions SpoolOptions(TStoreOptions o) {
  o.BusyTimeoutMs = std::max(o.BusyTimeoutMs, 2000);
  o.Create = true;
  o.Kind = TStoreKind::Spool;
  return o;
}

TStoreOptions ForwarderOptions(TStoreOptions o) {
  o.Kind = TStoreKind::Spool;
  o.SyncEachCommit = false;
  o.Checkpoints = false;
  return o;
}

TForwarded ForwardSpool(TStore& spool, TStore& central, const std::string& destination,
                        const std::function<bool()>& stop) {
  // In batches, each one central transaction (TStore::PutAll) and one synced spool commit that
  // takes it out. While the server takes a batch in, this thread takes the one before out of the
  // spool and reads the next: a long backlog moves at the pace the server takes rows in. A run
  // forwarded but not yet taken out (the program killed between the two) is found there by its
  // run id.
  constexpr std::int64_t Batch = 1000;
  // Taken out of the spool a few hundred at a time: a recorder waits for the spool's write lock
  // no longer than one of these.
  constexpr std::size_t TakenOut = 250;
  TForwarded done;
  done.Claimed = spool.Claim(destination);
  const auto read = [&](std::int64_t afterId) {
    return spool.Query(
        {.Limit = Batch, .Destination = destination, .AfterId = afterId, .OldestFirst = true},
        TDetail::All);
  };
  std::vector<TRunRecord> runs = read(0);
  std::vector<std::string> sent;  // committed centrally, still in the spool
  const auto takeOut = [&] {
    for (std::size_t from = 0; from < sent.size(); from += TakenOut)
      spool.Remove(
          {sent.begin() + static_cast<std::ptrdiff_t>(from),
           sent.begin() + static_cast<std::ptrdiff_t>(std::min(sent.size(), from + TakenOut))});
    sent.clear();
  };
  while (!runs.empty() && !(stop && stop())) {
    // Only the central store on the other thread, only the spool on this one.
    std::future<TWrittenAll> putting =
        std::async(std::launch::async, [&central, &runs] { return central.PutAll(runs); });
    std::vector<TRunRecord> next;
    try {
      takeOut();
      next = read(runs.back().Id);
    } catch (...) {
      putting.wait();
      throw;
    }
    const TWrittenAll written = putting.get();
    for (std::size_t i = 0; i < written.Written.size(); ++i) {
      sent.push_back(runs[i].RunId);
      const TKept kept = written.Written[i].Kept;
      if (kept == TKept::New) ++done.Forwarded;
      if (kept == TKept::Repeat) ++done.Repeats;
      if (kept == TKept::Conflict) done.Conflicts.push_back(runs[i].RunId);
    }
    done.Failure = written.Failure;
    if (done.Failure) break;
    // Runs spooled while this batch went are read now.
    runs = next.empty() ? read(runs.back().Id) : std::move(next);
  }
  takeOut();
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
