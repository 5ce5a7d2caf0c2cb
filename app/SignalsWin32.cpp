// Interrupts of the command line on Windows: the console's Ctrl+C, Ctrl+Break and close events,
// told apart in the exit status the way a POSIX shell would show them.
#include <windows.h>

#include <atomic>
#include <csignal>

#include "Signals.h"

namespace kiv::cli {

namespace {

std::atomic<int> Stop{0};
constexpr int MaxCleanups = 4;
std::atomic<void (*)()> Cleanups[MaxCleanups] = {};

BOOL WINAPI OnConsoleEvent(DWORD event) {
  const int signal = event == CTRL_C_EVENT ? SIGINT : event == CTRL_BREAK_EVENT ? SIGTERM : 1;
  int none = 0;
  if (Stop.compare_exchange_strong(none, signal)) return TRUE;
  for (auto& cleanup : Cleanups)
    if (void (*f)() = cleanup.load()) f();
  ExitProcess(static_cast<UINT>(128 + signal));
}

}  // namespace

void CatchInterrupts() {
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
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
