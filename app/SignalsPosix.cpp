// Interrupts of the command line on POSIX systems: SIGINT, SIGTERM and SIGHUP.
#include <signal.h>

#include <atomic>

#include "PosixSerialLine.h"
#include "Signals.h"

namespace kiv::cli {

namespace {

volatile sig_atomic_t Stop = 0;  // the signal that asked to stop, 0 before any
constexpr int MaxCleanups = 4;
std::atomic<void (*)()> Cleanups[MaxCleanups] = {};

void OnInterrupt(int signal) {
  if (Stop == 0) {
    Stop = signal;
    return;
  }
  // The second one: the user means it. Ports go back as found, then the signal ends the
  // program with its default action, so the caller sees which one it was.
  posix::ReleasePortsNow();
  for (auto& cleanup : Cleanups)
    if (void (*f)() = cleanup.load()) f();
  // Blocked while this handler runs, the raised signal takes effect as it returns.
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace

void CatchInterrupts() {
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

bool StopRequested() {
  return Stop != 0;
}

int StopExitStatus() {
  return Stop != 0 ? 128 + Stop : 0;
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

}  // namespace kiv::cli
