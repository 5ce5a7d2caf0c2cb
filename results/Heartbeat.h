#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "Central.h"

namespace kiv::results {

// A station's heartbeat, and its audit rows, into the central store, every interval, on a thread of
// its own with a connection of its own: a beat never waits for a run, and no run waits for a beat
// (a server that is away or stalled costs this thread its bounded waits and nothing else). Beats
// never go through the spool: one missed is replaced by the next.
class THeartbeatThread {
 public:
  // What the station is and does now; called on the beat's thread, so it must answer at once.
  using TSource = std::function<THeartbeat()>;
  using TSay = std::function<void(const std::string& line)>;
  static constexpr std::chrono::milliseconds Interval{10'000};

  using TRollout = results::TRollout;
  static constexpr std::chrono::milliseconds PollInterval{2'000};

  // The first beat goes at once. say: a beat not written (said once until one is written again,
  // naming the bundle the station goes on running), and one written again after that.
  THeartbeatThread(std::string location, TSource source, TSay say,
                   std::chrono::milliseconds interval = Interval, TRollout rollout = {},
                   std::chrono::milliseconds pollEvery = PollInterval);
  // Stop().
  ~THeartbeatThread();
  THeartbeatThread(const THeartbeatThread&) = delete;
  THeartbeatThread& operator=(const THeartbeatThread&) = delete;

  // An audit row for the central store, written on this thread in the order given, before the
  // next beat; one the store refuses waits for the next beat. Never waits: at most MaxPending
  // rows wait, and further ones are left out and said once. written: called on this thread once
  // the store took the row (never after Stop), so what depends on the row being on record is
  // done only then.
  void Audit(const TAuditEntry& entry, std::function<void()> written = {});
  static constexpr std::size_t MaxPending = 1000;

  // No further beat. A beat under way is given at most StopWait; a thread still inside the
  // server's waits after that is left to end by itself, and never again calls the source or say.
  void Stop();
  static constexpr std::chrono::milliseconds StopWait{300};

  // Beats written so far, and the CPU time this thread spent on them (each beat from the source's
  // call to the server's answer), for a benchmark.
  struct TCost {
    std::int64_t Beats = 0;
    std::int64_t FirstCpuNs = 0;  // the first beat, which opens the connection
    std::int64_t WorstCpuNs = 0;  // the worst beat after the first
    std::int64_t TotalCpuNs = 0;  // every beat after the first
    std::int64_t Failures = 0;    // beats and audit rows the store did not take
    std::int64_t AuditsWaiting = 0;
    std::int64_t Offered = 0;  // bundles fetched and offered to the station
  };
  TCost Cost() const;

 private:
  struct TShared;
  std::shared_ptr<TShared> Shared;
  std::thread Thread;
};

}  // namespace kiv::results
