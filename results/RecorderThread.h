#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Keeper.h"
#include "Record.h"
#include "Store.h"

namespace kiv::results {

// Keeps runs in the store on a thread of its own: a run hands its outcome over and goes on at
// once, whatever the database does meanwhile, so a slow store never delays a plug event, another
// lane or the report. One per process, so the process has one connection to the store.
//
// With a spool (Spool.h) and a PostgreSQL store, the recording thread commits each run to the
// spool, and a second thread forwards the spool to the server with a connection of its own,
// retrying after 1 s, then 2, 4, ... up to 60 s while the server does not take them.
class TRecorderThread final : public TRunKeeper {
 public:
  // Called on a recorder's thread with the line to show when a run could not be kept, or when
  // the central store stops taking what the spool holds (once, until it takes them again).
  using TSay = std::function<void(const std::string& line)>;

  // location: a file name or a postgresql:// URI; empty: recording is off. spool: the spool's
  // file, used when location is a PostgreSQL URI; empty: runs go to the server directly.
  TRecorderThread(std::string location, TSay say, TStoreOptions options = {},
                  TRunContext context = {}, std::string spool = {});
  // Closes with the default bounds.
  ~TRecorderThread() override;
  TRecorderThread(const TRecorderThread&) = delete;
  TRecorderThread& operator=(const TRecorderThread&) = delete;

  bool Enabled() const { return !Location.empty(); }
  // A store that cannot be used at all (a URI libpq cannot read, a spool that cannot be
  // written), found when the keeper is made: the reason, and nothing is kept.
  std::optional<std::string> Unusable() override { return Refused; }

  // Queue the run and return at once. A failure is said through TSay.
  void Keep(const TRunRecord& run) override;
  // The same for an outcome as it stands, with this keeper's context: nullopt, always.
  std::optional<std::string> Record(const TTestOutcome& outcome);
  std::optional<std::string> Record(const TUpdateOutcome& outcome);

  // Whether the run of this id was committed (to the store or the spool), waiting at most bound
  // for the recorder to come to it; nullopt when it has not within the bound.
  std::optional<bool> Committed(const std::string& runId, std::chrono::milliseconds bound) override;
  void Finish(bool hurry) override {
    Close(DefaultBound, hurry ? std::chrono::milliseconds{0} : ForwardBound);
  }
  // Runs in the spool that the central store has not taken yet; nullopt without a spool.
  std::optional<std::int64_t> Backlog() const override;
  // Tells each run that went into the spool while the central store was not taking any (a
  // window's status says so after the run); said on the recording thread.
  void SayWhenOnlySpooled(TSay say);
  // Close's wait for the forwarder's last pass ends as soon as endNow turns true (an interrupt);
  // read from the thread that closes.
  void EndWaitingWhen(std::function<bool()> endNow) { EndNow = std::move(endNow); }

  // Waits until every run handed over is written or has failed, at most bound. Returns how many
  // were still waiting when the bound ran out (their lines are said); the thread is then left to
  // finish alone and nothing more is accepted. With a spool, the forwarder then makes a last
  // pass unless the server is known to be away, for at most forwardBound (short: a short command
  // does not end at a stalled server's pace); what it does not forward stays in the spool for
  // the next program or `kivprog sync`, and how many runs wait is said.
  std::size_t Close(std::chrono::milliseconds bound = DefaultBound,
                    std::chrono::milliseconds forwardBound = ForwardBound);
  static constexpr std::chrono::milliseconds DefaultBound{30'000};
  static constexpr std::chrono::milliseconds ForwardBound{200};

  // The forwarder's waits after a failed pass: the first, and the longest.
  static constexpr std::chrono::milliseconds FirstRetry{1'000};
  static constexpr std::chrono::milliseconds LongestRetry{60'000};

 private:
  struct TShared;
  void Queue(TRunRecord record);

  std::string Location;
  TRunContext Context;
  std::optional<std::string> Refused;
  std::function<bool()> EndNow;
  std::shared_ptr<TShared> Shared;
};

}  // namespace kiv::results
