#include "Run.h"

#include "RunId.h"

namespace kiv {

TRun::TRun(TWorkbench& bench, TRunOutcome& outcome, const TRunOptions& options)
    : Bench(bench),
      Io(bench.Io),
      Clock(bench.Clock),
      Options(options),
      Outcome(outcome),
      StartMs(bench.Clock.NowMs()) {
  Outcome.RunId = NewRunId();
  Outcome.Port = Io.SelectedPort();
  Outcome.Identity = Options.Identity;
  Outcome.Bundle = Options.Bundle;
  Outcome.StartedAt = Bench.WallClock ? Bench.WallClock() : std::chrono::system_clock::now();
}

void TRun::StopPoint() {
  if (Bench.StopRequested && Bench.StopRequested()) throw EStopped{};
}

TReply TRun::Exchange(const char* prefix, int timeoutMs) {
  TReply reply = Io.Request(timeoutMs);
  if (!reply.Ok())
    throw ERunError(prefix + TComIo::ErrToStr(reply.Result), FailureKindOf(reply.Result));
  return reply;
}

void TRun::Stopped() {
  Outcome.FailureText = Text::Interrupted;
  Outcome.FailureKind = TFailureKind::Interrupted;
  Io.DisConnect();
  Finish();
}

void TRun::Failed(const std::string& text, TFailureKind kind,
                  std::optional<TPortFailure> portFailure) {
  Outcome.FailureText = text;
  Outcome.FailureKind = kind;
  Outcome.PortFailure = portFailure;
  if (portFailure && Bench.ExplainPortFailure)
    Outcome.FailureCause = Bench.ExplainPortFailure(*portFailure);
  Io.DisConnect();
  Finish();
  Emit({.Kind = TRunEvent::TKind::Failure,
        .Text = text,
        .Detail = Outcome.Port,
        .Failure = kind,
        .PortFailure = portFailure});
}

void TRun::Finish() {
  if (Finished) return;
  Finished = true;
  Outcome.DurationMs = Clock.NowMs() - StartMs;
}

}  // namespace kiv
