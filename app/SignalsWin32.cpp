// Interrupts of the command line on Windows: the console's Ctrl+C, Ctrl+Break and close events,
// told apart in the exit status the way a POSIX shell would show them.
#include <windows.h>

#include <atomic>
#include <csignal>

#include "Signals.h"

namespace kiv::cli {

namespace {

std::atomic<int> Stop{0};
std::atomic<int> Second{0};
constexpr int MaxCleanups = 4;
std::atomic<void (*)()> Cleanups[MaxCleanups] = {};

// The handler runs on a thread of its own: after a second event it gives the runs under way
// LastCommitBound to be kept, then ends the program.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  const int signal = event == CTRL_C_EVENT ? SIGINT : event == CTRL_BREAK_EVENT ? SIGTERM : 1;
  int none = 0;
  if (Stop.compare_exchange_strong(none, signal)) return TRUE;
  for (auto& cleanup : Cleanups)
    if (void (*f)() = cleanup.load()) f();
  none = 0;
  if (Second.compare_exchange_strong(none, signal))
    Sleep(static_cast<DWORD>(LastCommitBound.count()));
  ExitProcess(static_cast<UINT>(128 + signal));
}

}  // namespace

void CatchInterrupts() {
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool EndNowRequested() {
  return Second.load() != 0;
}

void EndByTheSignal() {
  const int signal = Second.load() != 0 ? Second.load() : Stop.load() != 0 ? Stop.load() : SIGINT;
  for (auto& cleanup : Cleanups)
    if (void (*f)() = cleanup.load()) f();
  ExitProcess(static_cast<UINT>(128 + signal));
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
  int none = 0;
  Stop.compare_exchange_strong(none, signal);
}

// Windows has no such signal: a write past a limit fails as it is.
void IgnoreFileSizeLimitSignal() {}

}  // namespace kiv::cli
