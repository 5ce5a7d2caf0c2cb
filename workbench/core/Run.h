#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "Outcome.h"
#include "Texts.h"
#include "Workbench.h"

namespace kiv {

// What the two runs share: the workbench's view, link and clock, the stop seam, the exchange that
// turns a link error into the failure text, and the way a run ends. One object per run.
class TRun {
 protected:
  // Stamps the outcome with the port and the start.
  TRun(TWorkbench& bench, TRunOutcome& outcome);

  // Thrown by StopPoint. No std::exception, so only Attempt's own handler takes it.
  struct EStopped {};
  // Ends the run here when a stop was asked for.
  void StopPoint();
  // Sends the request built so far; a non-zero result raises prefix + its text.
  void Exchange(const char* prefix, int timeoutMs = RequestTimeoutMs);

  // Runs body; a failure shows its text in the dialog, a stop shows nothing. Either way the port
  // closes, the verdict and failure text go into the outcome and the status ends empty.
  template <class TVerdict, class TBody>
  void Attempt(TVerdict& verdict, bool resetProgress, TBody body) {
    try {
      body();
      return;
    } catch (const EStopped&) {
      verdict = TVerdict::Interrupted;
      Outcome.FailureText = Text::Interrupted;
      Io.DisConnect();
    } catch (const std::exception& e) {
      verdict = TVerdict::Failed;
      Outcome.FailureText = e.what();
      Io.DisConnect();
      View.SetStatus(Text::Error);
      View.Message(Outcome.FailureText, mtError, Text::ErrorCaption, MsgBut(mbClose), true);
    }
    if (resetProgress) View.SetProgress(0);
    View.SetStatus("");
  }

  // Locks or unlocks the controls; the power box only when the run depends on it.
  void Controls(bool enabled, bool power) { Bench.SwitchRunControls(enabled, power); }
  // Stamps the outcome with the run's duration.
  void Finish();

  TWorkbench& Bench;
  TRunView& View;
  TComIo& Io;
  TClock& Clock;

 private:
  TRunOutcome& Outcome;
  std::int64_t StartMs;
};

}  // namespace kiv
