// Interrupts of the command line on POSIX systems: SIGINT, SIGTERM and SIGHUP.
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "PosixSerialLine.h"
#include "Signals.h"

namespace kiv::cli {

namespace {

// The signal that asked to stop, 0 before any. Lane threads read it while the handler writes it
// on whichever thread the signal reached, so it is an atomic, not a volatile sig_atomic_t (which
// only serves a handler and the one thread it interrupted). Only a lock-free atomic may be used
// in a signal handler.
std::atomic<int> Stop{0};
static_assert(std::atomic<int>::is_always_lock_free);
constexpr int MaxCleanups = 4;
std::atomic<void (*)()> Cleanups[MaxCleanups] = {};
static_assert(std::atomic<void (*)()>::is_always_lock_free);

// The second request's signal, 0 before one; and the watch that ends the program by it.
std::atomic<int> Second{0};
sem_t SecondCame;

void OnInterrupt(int signal) {
  // Two signals may reach two threads at once: exactly one of them is the first.
  int none = 0;
  if (Stop.compare_exchange_strong(none, signal)) return;
  // The second one: the user means it. Ports go back as found and no report may pass for this
  // run's; the runs under way end at their next read or write, are kept as interrupted, and the
  // signal then ends the program, so the caller sees which one it was. The watch ends it when
  // that takes too long.
  posix::ReleasePortsNow();
  for (auto& cleanup : Cleanups)
    if (void (*f)() = cleanup.load()) f();
  none = 0;
  if (Second.compare_exchange_strong(none, signal)) ::sem_post(&SecondCame);
}

// Waits for a second request, then gives the runs LastCommitBound to be kept.
void Watch() {
  while (::sem_wait(&SecondCame) != 0) {
  }
  std::this_thread::sleep_for(LastCommitBound);
  EndByTheSignal();
}

}  // namespace

void CatchInterrupts() {
  static const bool watching = [] {
    ::sem_init(&SecondCame, 0, 0);
    std::thread(Watch).detach();
    return true;
  }();
  (void)watching;
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  // One at a time: a second signal waits until the first one's handler has noted it.
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP})
    sigaddset(&action.sa_mask, signal);
  // Restarted where the system can (writes of the running lines); the port's poll is not
  // restarted but resumes with the time it has left, and the run asks at its next point.
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP})
    ::sigaction(signal, &action, nullptr);
  // A reader that went away (kivprog ... | head) is no reason to lose the run or its report;
  // the write fails with EPIPE instead, and the run goes on.
  ::signal(SIGPIPE, SIG_IGN);
}

bool EndNowRequested() {
  return Second.load() != 0;
}

void EndByTheSignal() {
  const int signal = Second.load() != 0 ? Second.load() : Stop.load() != 0 ? Stop.load() : SIGINT;
  posix::ReleasePortsNow();
  for (auto& cleanup : Cleanups)
    if (void (*f)() = cleanup.load()) f();
  ::signal(signal, SIG_DFL);
  // Unblocked here, so it is taken before raise returns; the process ends by it.
  sigset_t just;
  sigemptyset(&just);
  sigaddset(&just, signal);
  pthread_sigmask(SIG_UNBLOCK, &just, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

bool StopRequested() {
  return Stop.load() != 0;
}

int StopExitStatus() {
  const int s = Stop.load();
  return s != 0 ? 128 + s : 0;
}

void AtOnceEnd(void (*cleanup)()) {
  for (auto& slot : Cleanups) {
    void (*empty)() = nullptr;
    if (slot.compare_exchange_strong(empty, cleanup)) return;
  }
}

void RaiseStop(int signal) {
  ::raise(signal);
}

void IgnoreFileSizeLimitSignal() {
  ::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace kiv::cli
