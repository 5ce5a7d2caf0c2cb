#include "RecorderThread.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "Db.h"
#include "FileSystem.h"
#include "Recorder.h"
#include "Spool.h"

namespace kiv::results {

namespace {

std::string Duration(std::chrono::milliseconds bound) {
  return bound.count() >= 1000 ? std::to_string(bound.count() / 1000) + " s"
                               : std::to_string(bound.count()) + " ms";
}

}  // namespace

// What the callers and the threads share. Held by all, so a thread left to finish alone after
// Close never outlives what it works on.
struct TRecorderThread::TShared {
  TShared(std::string location, std::string spool, TStoreOptions options, TSay say)
      : Central(std::move(location)),
        SpoolFile(std::move(spool)),
        // The central store every run spooled here is meant for, and the only one it goes to.
        Destination(SpoolFile.empty() ? std::string() : TStore::Destination(Central)),
        Options(options),
        Recorder(SpoolFile.empty() ? Central : SpoolFile,
                 SpoolFile.empty() ? options : SpoolOptions(options)),
        Say(std::move(say)) {}

  bool Spooled() const { return !SpoolFile.empty(); }

  // Every line goes out here. Once Close has given up on a thread, nothing more is said: whoever
  // listened may be gone by then.
  void Tell(const TSay& to, const std::string& line) {
    std::lock_guard<std::mutex> quiet(SayMutex);
    if (!Silenced && to) to(line);
  }
  void Silence() {
    std::lock_guard<std::mutex> quiet(SayMutex);
    Silenced = true;
  }

  void Loop() {
    std::unique_lock<std::mutex> lock(Mutex);
    for (;;) {
      Changed.wait(lock, [this] { return Closing || !Waiting.empty(); });
      if (Waiting.empty()) break;
      TRunRecord record = std::move(Waiting.front());
      Waiting.pop_front();
      Busy = true;
      lock.unlock();
      if (Spooled()) record.Destination = Destination;
      TRecorder::TKeeping kept = Recorder.Keep(record);
      std::optional<std::string> failure = kept.Failure;
      if (failure && Spooled()) {
        // The spool refused (a full disk, say): the server directly is the last chance.
        if (!Direct) Direct = std::make_unique<TRecorder>(Central, Options);
        const TRecorder::TKeeping direct = Direct->Keep(record);
        if (direct.Failure) {
          failure = *failure + "; " + *direct.Failure;
        } else {
          failure.reset();
          kept.Repeat = direct.Repeat;
        }
      } else if (!failure && !kept.Repeat && Spooled()) {
        ++Waits;
        ++Spooled_;
      }
      if (failure) Tell(Say, *failure);
      if (kept.Repeat) Tell(Say, *kept.Repeat);
      lock.lock();
      if (!failure && Spooled() && SaidFailure && OnlySpooled) {
        const TSay tell = OnlySpooled;
        lock.unlock();
        Tell(tell, OnlySpooledLine(SpoolFile, Central));
        lock.lock();
      }
      Done.emplace_back(record.RunId, !failure);
      if (Done.size() > KeptOutcomes) Done.pop_front();
      Busy = false;
      if (!failure && Spooled()) Wake = true;
      Changed.notify_all();
    }
    RecordingDone = true;
    Changed.notify_all();
  }

  // One pass of the forwarder; the stores are opened when needed and dropped after a failure.
  TForwarded Pass() {
    try {
      if (!Spool) Spool = TStore::Open(SpoolFile, ForwarderOptions(SpoolOptions(Options)));
    } catch (const std::exception& e) {
      return {.Left = -1, .Failure = "the spool " + SpoolFile + ": " + e.what()};
    }
    try {
      Spool->Tidy();
      if (Spool->Count() == 0) return {};
      if (const std::int64_t claimed = Spool->Claim(Destination))
        Tell(Say, ClaimedLine(SpoolFile, Central, claimed));
      if (!Store) {
        // Runs for other central stores only: nothing to connect for.
        const TForwarded waiting = WhatWaits(*Spool, Destination);
        SayElsewhere(waiting);
        if (waiting.Left == 0) return waiting;
        Store = TStore::Open(Central, Options);
      }
      TForwarded done =
          ForwardSpool(*Spool, *Store, Destination, [this] { return Abandoned.load(); });
      SayElsewhere(done);
      for (const std::string& runId : done.Conflicts)
        Tell(Say, ConflictLine(Central, runId));
      if (done.Failure) Store.reset();
      return done;
    } catch (const std::exception& e) {
      // The server refused to connect, or the spool failed: afresh next time.
      Store.reset();
      Spool.reset();
      // Not counted: what waits stays as it was known.
      return {.Left = -1, .Failure = e.what()};
    }
  }

  // Runs that wait for other central stores are said once in a process: this one never sends
  // them.
  void SayElsewhere(const TForwarded& waiting) {
    if (SaidElsewhere || waiting.Elsewhere.empty()) return;
    SaidElsewhere = true;
    for (const auto& [to, runs] : waiting.Elsewhere)
      Tell(Say, ElsewhereLine(SpoolFile, to, runs));
  }

  void ForwardLoop() {
    std::unique_lock<std::mutex> lock(Mutex);
    std::chrono::milliseconds retry{0};
    for (;;) {
      if (retry.count() > 0) {
        // In back-off: new runs wait for the next try, an end does not.
        Changed.wait_for(lock, retry, [this] { return Closing && RecordingDone; });
        if (Closing && RecordingDone) break;
      } else {
        Changed.wait(lock, [this] { return Wake || (Closing && RecordingDone); });
        if (!Wake && Waits.load() == 0) break;  // closing, nothing left to forward
      }
      Wake = false;
      const bool last = Closing && RecordingDone;
      const std::int64_t spooledBefore = Spooled_.load();
      lock.unlock();
      const TForwarded done = Pass();
      lock.lock();
      // Runs spooled while the pass went on may not be in its count.
      if (done.Left >= 0) Waits = done.Left + (Spooled_.load() - spooledBefore);
      if (done.Failure) {
        retry = retry.count() == 0 ? FirstRetry : std::min(retry * 2, LongestRetry);
        if (!SaidFailure && Say) {
          // Said without the lock: whoever listens may ask this recorder again.
          SaidFailure = true;
          lock.unlock();
          Tell(Say, SpoolFailureLine(SpoolFile, Central, *done.Failure));
          lock.lock();
        }
        SaidFailure = true;
      } else {
        retry = std::chrono::milliseconds{0};
        SaidFailure = false;
      }
      if (last) break;
    }
    ForwardingDone = true;
    Changed.notify_all();
  }

  const std::string Central;
  const std::string SpoolFile;
  const std::string Destination;
  const TStoreOptions Options;
  TRecorder Recorder;                 // the spool's, or the store's when there is no spool
  std::unique_ptr<TRecorder> Direct;  // the server's, when the spool fails
  TSay Say;
  TSay OnlySpooled;
  std::mutex Mutex;
  std::condition_variable Changed;
  std::deque<TRunRecord> Waiting;
  // The last runs' outcomes by run id, for a caller that must know whether a run was kept.
  static constexpr std::size_t KeptOutcomes = 4096;
  std::deque<std::pair<std::string, bool>> Done;
  bool Busy = false;
  bool Closing = false;
  bool RecordingDone = false;
  std::thread Thread;

  // The forwarder's.
  std::unique_ptr<TStore> Spool, Store;
  std::atomic<std::int64_t> Waits{0};
  std::atomic<std::int64_t> Spooled_{0};  // runs this process spooled
  std::atomic<bool> Abandoned{false};
  std::mutex SayMutex;  // held while a line is said
  bool Silenced = false;
  bool Wake = true;  // the first pass takes what earlier programs left
  bool SaidFailure = false;
  bool SaidElsewhere = false;  // the forwarder's
  bool ForwardingDone = false;
  std::thread Forwarder;
};

TRecorderThread::TRecorderThread(std::string location, TSay say, TStoreOptions options,
                                 TRunContext context, std::string spool)
    : Location(std::move(location)), Context(std::move(context)) {
  if (!Enabled()) return;
  if (!TStore::IsPostgresUri(Location)) spool.clear();
  if ((Refused = TStore::Unusable(Location, options))) return;
  if (!spool.empty()) {
    try {
      // A fresh account has no settings folder yet: the spool makes it (private, 0700).
      files::MakeFolderOf(spool);
      TStore::Open(spool, SpoolOptions(options));
    } catch (const std::exception& e) {
      Refused = "the spool SQLite database " + spool + " cannot be used: " + e.what();
      return;
    }
  }
  Shared = std::make_shared<TShared>(Location, std::move(spool), options, std::move(say));
  Shared->Thread = std::thread([shared = Shared] { shared->Loop(); });
  if (Shared->Spooled())
    Shared->Forwarder = std::thread([shared = Shared] { shared->ForwardLoop(); });
}

TRecorderThread::~TRecorderThread() {
  Close();
}

void TRecorderThread::Keep(const TRunRecord& run) {
  if (Shared) Queue(run);
}

std::optional<std::string> TRecorderThread::Record(const TTestOutcome& outcome) {
  if (Shared) Queue(MakeRecord(outcome, Context));
  return std::nullopt;
}

std::optional<std::string> TRecorderThread::Record(const TUpdateOutcome& outcome) {
  if (Shared) Queue(MakeRecord(outcome, Context));
  return std::nullopt;
}

void TRecorderThread::Queue(TRunRecord record) {
  {
    std::lock_guard<std::mutex> lock(Shared->Mutex);
    if (Shared->Closing) return;
    Shared->Waiting.push_back(std::move(record));
  }
  Shared->Changed.notify_all();
}

std::optional<bool> TRecorderThread::Committed(const std::string& runId,
                                               std::chrono::milliseconds bound) {
  if (!Shared) return false;
  std::unique_lock<std::mutex> lock(Shared->Mutex);
  std::optional<bool> found;
  Shared->Changed.wait_for(lock, bound, [&] {
    for (auto it = Shared->Done.rbegin(); it != Shared->Done.rend(); ++it)
      if (it->first == runId) {
        found = it->second;
        return true;
      }
    return Shared->RecordingDone;
  });
  return found;
}

void TRecorderThread::SayWhenOnlySpooled(TSay say) {
  if (!Shared) return;
  std::lock_guard<std::mutex> lock(Shared->Mutex);
  Shared->OnlySpooled = std::move(say);
}

std::optional<std::int64_t> TRecorderThread::Backlog() const {
  if (!Shared || !Shared->Spooled()) return std::nullopt;
  return Shared->Waits.load();
}

std::size_t TRecorderThread::Close(std::chrono::milliseconds bound,
                                   std::chrono::milliseconds forwardBound) {
  if (!Shared || !Shared->Thread.joinable()) return 0;
  std::unique_lock<std::mutex> lock(Shared->Mutex);
  Shared->Closing = true;
  Shared->Changed.notify_all();
  const bool done = Shared->Changed.wait_for(
      lock, bound, [this] { return Shared->Waiting.empty() && !Shared->Busy; });
  const std::size_t left = Shared->Waiting.size() + (Shared->Busy ? 1 : 0);
  if (!done) {
    Shared->Waiting.clear();
    Shared->Abandoned = true;
    lock.unlock();
    Shared->Tell(Shared->Say,
                 FailureLine(Location, std::to_string(left) + (left == 1 ? " run" : " runs") +
                                           " not recorded: the store did not answer within " +
                                           Duration(bound)));
    Shared->Silence();
    // The one under way may still finish; the process need not wait for it.
    Shared->Thread.detach();
    if (Shared->Forwarder.joinable()) Shared->Forwarder.detach();
    return left;
  }
  lock.unlock();
  Shared->Thread.join();
  if (Shared->Forwarder.joinable()) {
    lock.lock();
    // In short steps, so an interrupt meanwhile ends the wait at once.
    const auto until = std::chrono::steady_clock::now() + forwardBound;
    bool forwarded = Shared->ForwardingDone;
    while (!forwarded && std::chrono::steady_clock::now() < until && !(EndNow && EndNow()))
      forwarded = Shared->Changed.wait_until(
          lock, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(10)),
          [this] { return Shared->ForwardingDone; });
    lock.unlock();
    if (forwarded) {
      Shared->Forwarder.join();
    } else {
      // A server that does not answer in time: what was not forwarded stays in the spool, and
      // the program ends now rather than at the server's pace.
      Shared->Abandoned = true;
      if (const std::int64_t waiting = Shared->Waits.load(); waiting > 0)
        Shared->Tell(Shared->Say,
                     LeftWaitingLine(Shared->SpoolFile, Location, waiting, Duration(forwardBound)));
      Shared->Silence();
      Shared->Forwarder.detach();
    }
  }
  return 0;
}

}  // namespace kiv::results
