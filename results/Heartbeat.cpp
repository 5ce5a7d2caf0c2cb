#include "Heartbeat.h"

#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>

namespace kiv::results {

namespace {

std::int64_t ThreadCpuNs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

// Everything the beat's thread touches, kept alive by it: a thread left behind by Stop finds the
// source and say taken away and ends.
struct THeartbeatThread::TShared {
  using TClock = std::chrono::steady_clock;
  std::string Location;
  std::chrono::milliseconds Every, PollEvery;
  TRollout Rollout;
  std::optional<std::pair<std::int64_t, std::string>> LastOffered;
  std::mutex Lock;
  std::condition_variable Wake;
  bool Stopping = false;
  TSource Source;
  TSay Say;
  TCost Cost;
  struct TPending {
    TAuditEntry Entry;
    std::function<void()> Written;
  };
  std::deque<TPending> Pending;
  std::int64_t Dropped = 0;
  bool SaidDropped = false;
  std::promise<void> Done;

  std::unique_ptr<TCentral> Central;
  bool Failing = false;

  // Under Lock: said once until the store takes writes again.
  void Failed(const std::string& why) {
    ++Cost.Failures;
    if (!Failing && Say) {
      std::string line =
          "Not written to " + TStore::Describe(Location) + ": " + TStore::Scrub(why, Location);
      if (Rollout.Running) {
        const TRelease running = Rollout.Running();
        if (running.Version > 0)
          line += "; the station goes on running bundle " + running.Name + " version " +
                  std::to_string(running.Version) + ", the last it verified";
      }
      Say(line);
    }
    Failing = true;
  }

  // Under Lock, released while the store is asked: the release for this station, and its file
  // when the station has not seen it. Then offered under Lock, and the row it makes audited.
  void Poll(std::unique_lock<std::mutex>& guard) {
    const TRelease running = Rollout.Running();
    const std::string group = Rollout.Group, station = Rollout.Station;
    const auto seen = LastOffered;
    guard.unlock();
    std::optional<TRelease> release;
    std::string file;
    auto failure = Write([&](TCentral& c) {
      release = c.ReleaseFor(group, station);
      if (!release) return;
      const auto id = std::pair(release->Version, release->Sha256);
      if ((release->Version == running.Version && release->Sha256 == running.Sha256) ||
          id == seen) {
        release.reset();
        return;
      }
      file = c.BundleBytes(group, release->Version);
    });
    guard.lock();
    if (Stopping) return;
    if (failure) return Failed(*failure);
    if (!release) return;
    LastOffered = std::pair(release->Version, release->Sha256);
    ++Cost.Offered;
    const std::optional<TAuditEntry> row = Rollout.Offer(*release, file);
    if (!row) return;
    guard.unlock();
    failure = Write([&](TCentral& c) { c.Append(*row); });
    guard.lock();
    // A row the store did not take waits with the others.
    if (failure) {
      Pending.push_back({*row, {}});
      if (!Stopping) Failed(*failure);
    }
  }
  void Worked() {
    if (Failing && Say) Say(TStore::Describe(Location) + " takes the station's beats again");
    Failing = false;
  }

  // Writes an entry, outside Lock; the reason when it could not.
  std::optional<std::string> Write(const std::function<void(TCentral&)>& what) {
    try {
      if (!Central) Central = TCentral::Open(Location);
      what(*Central);
      return std::nullopt;
    } catch (const std::exception& e) {
      Central.reset();  // opened afresh next time
      return std::string(e.what());
    }
  }

  void Run() {
    auto nextBeat = TClock::now(), nextPoll = TClock::now();
    const bool polling = !Rollout.Group.empty() && Rollout.Running && Rollout.Offer;
    bool auditsWait = false;  // the last audit row failed: tried again with the next beat
    std::unique_lock<std::mutex> guard(Lock);
    for (;;) {
      Wake.wait_until(guard, polling ? std::min(nextBeat, nextPoll) : nextBeat,
                      [&] { return Stopping || (!auditsWait && !Pending.empty()); });
      if (Stopping) break;
      if (polling && TClock::now() >= nextPoll) {
        nextPoll = TClock::now() + PollEvery;
        Poll(guard);
        if (Stopping) break;
      }
      const bool beatDue = TClock::now() >= nextBeat;
      if (beatDue) auditsWait = false;
      // The audit's rows first, in the order they came, each on its own.
      while (!auditsWait && !Pending.empty() && !Stopping) {
        const TAuditEntry entry = Pending.front().Entry;
        guard.unlock();
        const auto failure = Write([&](TCentral& c) { c.Append(entry); });
        guard.lock();
        if (failure) {
          Failed(*failure);
          auditsWait = true;
        } else {
          Worked();
          const std::function<void()> written = std::move(Pending.front().Written);
          Pending.pop_front();
          if (written && !Stopping) written();
        }
      }
      if (Stopping) break;
      if (!beatDue) continue;
      nextBeat = TClock::now() + Every;
      const std::int64_t cpu = ThreadCpuNs();
      const THeartbeat beat = Source();
      guard.unlock();
      const auto failure = Write([&](TCentral& c) { c.Beat(beat); });
      const std::int64_t spent = ThreadCpuNs() - cpu;
      guard.lock();
      if (Stopping) break;
      if (failure) {
        Failed(*failure);
        continue;
      }
      Worked();
      if (Cost.Beats++ == 0) {
        Cost.FirstCpuNs = spent;
      } else {
        Cost.TotalCpuNs += spent;
        Cost.WorstCpuNs = std::max(Cost.WorstCpuNs, spent);
      }
    }
    guard.unlock();
    Done.set_value();
  }
};

THeartbeatThread::THeartbeatThread(std::string location, TSource source, TSay say,
                                   std::chrono::milliseconds interval, TRollout rollout,
                                   std::chrono::milliseconds pollEvery)
    : Shared(std::make_shared<TShared>()) {
  Shared->Location = std::move(location);
  Shared->Every = interval;
  Shared->PollEvery = pollEvery;
  Shared->Rollout = std::move(rollout);
  Shared->Source = std::move(source);
  Shared->Say = std::move(say);
  Thread = std::thread([shared = Shared] { shared->Run(); });
}

THeartbeatThread::~THeartbeatThread() {
  Stop();
}

void THeartbeatThread::Audit(const TAuditEntry& entry, std::function<void()> written) {
  {
    std::lock_guard<std::mutex> guard(Shared->Lock);
    if (Shared->Stopping) return;
    if (Shared->Pending.size() >= MaxPending) {
      ++Shared->Dropped;
      if (!Shared->SaidDropped && Shared->Say)
        Shared->Say("Audit rows left out: " + std::to_string(MaxPending) + " wait already for " +
                    TStore::Describe(Shared->Location));
      Shared->SaidDropped = true;
      return;
    }
    Shared->Pending.push_back({entry, std::move(written)});
  }
  Shared->Wake.notify_all();
}

void THeartbeatThread::Stop() {
  if (!Thread.joinable()) return;
  std::future<void> done = Shared->Done.get_future();
  {
    std::lock_guard<std::mutex> guard(Shared->Lock);
    Shared->Stopping = true;
    Shared->Source = {};
    Shared->Say = {};
    Shared->Rollout.Running = {};
    Shared->Rollout.Offer = {};
  }
  Shared->Wake.notify_all();
  if (done.wait_for(StopWait) == std::future_status::ready)
    Thread.join();
  else
    Thread.detach();  // inside the server's bounded waits; it holds what it needs
}

THeartbeatThread::TCost THeartbeatThread::Cost() const {
  std::lock_guard<std::mutex> guard(Shared->Lock);
  TCost c = Shared->Cost;
  c.AuditsWaiting = static_cast<std::int64_t>(Shared->Pending.size());
  return c;
}

}  // namespace kiv::results
