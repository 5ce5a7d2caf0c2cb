#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "Outcome.h"
#include "RunEvents.h"
#include "RunOptions.h"
#include "Texts.h"
#include "Workbench.h"

namespace kiv {

// What the two runs share: the workbench's events, link and clock, the stop seam, the exchange
// that turns a link error into the failure text, and the way a run ends. One object per run.
class TRun {
 protected:
  // Stamps the outcome with the port and the start.
  TRun(TWorkbench& bench, TRunOutcome& outcome, const TRunOptions& options);

  // Thrown by StopPoint. No std::exception, so only Attempt's own handler takes it.
  struct EStopped {};
  // Ends the run here when a stop was asked for.
  void StopPoint();
  // Sends the request built so far and returns the answer; a non-zero result raises prefix + its
  // text.
  TReply Exchange(const char* prefix, int timeoutMs = RequestTimeoutMs);

  // Runs body; a failure is told as a Failure event, a stop tells nothing. Either way the port
  // closes, the verdict and failure text go into the outcome and the status ends empty.
  template <class TVerdict, class TBody>
  void Attempt(TVerdict& verdict, bool resetProgress, TBody body) {
    try {
      body();
      return;
    } catch (const EStopped&) {
      verdict = TVerdict::Interrupted;
      Stopped();
    } catch (const ERunError& e) {
      verdict = TVerdict::Failed;
      Failed(e.what(), e.Kind);
    } catch (const EComError& e) {
      // A port that fails once a stop was asked for was taken away by it (a second interrupt
      // gives every port back at once): the run ends as the stop ends it.
      if (Bench.StopRequested && Bench.StopRequested()) {
        verdict = TVerdict::Interrupted;
        Stopped();
      } else {
        verdict = TVerdict::Failed;
        Failed(e.what(), TFailureKind::Port,
               e.OsError ? std::optional(TPortFailure{e.Step, *e.OsError}) : std::nullopt);
      }
    } catch (const std::exception& e) {
      verdict = TVerdict::Failed;
      Failed(e.what(), TFailureKind::Other);
    }
    if (resetProgress) Emit({.Kind = TRunEvent::TKind::Progress, .Position = 0});
    Status("");
  }

  // Locks or unlocks the controls; the power box only when the run depends on it.
  void Controls(bool enabled, bool power) { Bench.SwitchRunControls(enabled, power); }
  // Stamps the outcome with the run's duration, once: the run's own work ends there, before a
  // dialog that only waits for the technician.
  void Finish();

  void Emit(TRunEvent e) { Bench.Events.On(e); }
  void Status(const std::string& text) { Emit({.Kind = TRunEvent::TKind::Status, .Text = text}); }
  void Pump() { Emit({.Kind = TRunEvent::TKind::Pump}); }

  TWorkbench& Bench;
  TComIo& Io;
  TClock& Clock;
  const TRunOptions& Options;

 private:
  void Stopped();
  void Failed(const std::string& text, TFailureKind kind,
              std::optional<TPortFailure> portFailure = std::nullopt);

  TRunOutcome& Outcome;
  std::int64_t StartMs;
  bool Finished = false;
};

}  // namespace kiv
