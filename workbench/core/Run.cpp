#include "Run.h"

namespace kiv {

TRun::TRun(TWorkbench& bench, TRunOutcome& outcome)
    : Bench(bench),
      View(bench.View),
      Io(bench.Io),
      Clock(bench.Clock),
      Outcome(outcome),
      StartMs(bench.Clock.NowMs()) {
  Outcome.Port = Io.SelectedPort();
  Outcome.StartedAt = Bench.WallClock ? Bench.WallClock() : std::chrono::system_clock::now();
}

void TRun::StopPoint() {
  if (Bench.StopRequested && Bench.StopRequested()) throw EStopped{};
}

void TRun::Exchange(const char* prefix, int timeoutMs) {
  const int r = Io.ComAction(timeoutMs);
  if (r != 0) throw ERunError(prefix + TComIo::ErrToStr(r));
}

void TRun::Finish() {
  Outcome.DurationMs = Clock.NowMs() - StartMs;
}

}  // namespace kiv
