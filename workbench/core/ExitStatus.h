#pragma once

#include "Outcome.h"

// The exit statuses of the programs: what a script that started one learns from it. The option
// parser, the reports, the lanes and the help texts all take them from here.
namespace kiv::Exit {

inline constexpr int Ok = 0;
inline constexpr int ErrorsFound = 1;
inline constexpr int Failed = 2;
// The report asked for could not be written: the run's verdict is unknown to the caller.
inline constexpr int ReportLost = 3;
// Recording was required and a run was kept nowhere (neither the store nor its spool); the run's
// verdict is in its report, unchanged.
inline constexpr int NotRecorded = 4;
// A wrong command line, as the BSD tools number it.
inline constexpr int Usage = 64;
// Stopped by a signal: 128 and the signal's number, as a shell reports a program it ended.
inline constexpr int Interrupted = 130;  // SIGINT
inline constexpr int Terminated = 143;   // SIGTERM
inline constexpr int HungUp = 129;       // SIGHUP

}  // namespace kiv::Exit

namespace kiv {

// The exit status that tells a script how a run ended. The worst of several runs is the highest.
inline int ExitStatus(TVerdict verdict) {
  switch (verdict) {
    case TVerdict::Passed:
    case TVerdict::Written:
    case TVerdict::UpToDate:
    case TVerdict::NewerKept:
      return Exit::Ok;
    case TVerdict::ErrorsFound:
      return Exit::ErrorsFound;
    case TVerdict::Failed:
      return Exit::Failed;
    case TVerdict::Interrupted:
      return Exit::Interrupted;
  }
  return Exit::Failed;
}

inline int ExitStatus(const TTestOutcome& outcome) {
  return ExitStatus(VerdictOf(outcome.Verdict));
}
inline int ExitStatus(const TUpdateOutcome& outcome) {
  return ExitStatus(VerdictOf(outcome.Verdict));
}

}  // namespace kiv
