#include "RecorderThread.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "Recorder.h"

namespace kiv::results {

// What the caller and the recording thread share. Held by both, so a thread left to finish alone
// after Close never outlives what it works on.
struct TRecorderThread::TShared {
  TShared(std::string location, TStoreOptions options, TSay say)
      : Recorder(std::move(location), options), Say(std::move(say)) {}

  void Loop() {
    std::unique_lock<std::mutex> lock(Mutex);
    for (;;) {
      Changed.wait(lock, [this] { return Closing || !Waiting.empty(); });
      if (Waiting.empty()) return;
      TRunRecord record = std::move(Waiting.front());
      Waiting.pop_front();
      Busy = true;
      lock.unlock();
      const std::optional<std::string> failure = Recorder.Record(record);
      if (failure && Say) Say(*failure);
      lock.lock();
      Busy = false;
      Changed.notify_all();
    }
  }

  TRecorder Recorder;
  TSay Say;
  std::mutex Mutex;
  std::condition_variable Changed;
  std::deque<TRunRecord> Waiting;
  bool Busy = false;
  bool Closing = false;
  std::thread Thread;
};

TRecorderThread::TRecorderThread(std::string location, TSay say, TStoreOptions options,
                                 TRunContext context)
    : Location(std::move(location)), Context(std::move(context)) {
  if (!Enabled()) return;
  Shared = std::make_shared<TShared>(Location, options, std::move(say));
  Shared->Thread = std::thread([shared = Shared] { shared->Loop(); });
}

TRecorderThread::~TRecorderThread() {
  Close();
}

std::optional<std::string> TRecorderThread::Record(const TTestOutcome& outcome) {
  if (Enabled()) Queue(MakeRecord(outcome, Context));
  return std::nullopt;
}

std::optional<std::string> TRecorderThread::Record(const TUpdateOutcome& outcome) {
  if (Enabled()) Queue(MakeRecord(outcome, Context));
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

std::size_t TRecorderThread::Close(std::chrono::milliseconds bound) {
  if (!Shared || !Shared->Thread.joinable()) return 0;
  std::unique_lock<std::mutex> lock(Shared->Mutex);
  Shared->Closing = true;
  Shared->Changed.notify_all();
  const bool done = Shared->Changed.wait_for(
      lock, bound, [this] { return Shared->Waiting.empty() && !Shared->Busy; });
  const std::size_t left = Shared->Waiting.size() + (Shared->Busy ? 1 : 0);
  if (!done) {
    Shared->Waiting.clear();
    lock.unlock();
    if (Shared->Say)
      Shared->Say(FailureLine(
          Location, std::to_string(left) + (left == 1 ? " run" : " runs") +
                        " not recorded: the store did not answer within " +
                        (bound.count() >= 1000 ? std::to_string(bound.count() / 1000) + " s"
                                               : std::to_string(bound.count()) + " ms")));
    // The one under way may still finish; the process need not wait for it.
    Shared->Thread.detach();
    return left;
  }
  lock.unlock();
  Shared->Thread.join();
  return 0;
}

}  // namespace kiv::results
