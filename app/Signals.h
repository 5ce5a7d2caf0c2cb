#pragma once

#include <chrono>

namespace kiv::cli {

// The command line's answer to being interrupted (Ctrl+C, a kill, a closed terminal): the first
// request asks the run under way to stop at its next safe point, so the port is given back and
// the report says "interrupted"; a second one gives back the open ports at once and ends the
// program by that signal as soon as the runs under way are kept as interrupted (their commit to
// the spool or the store), at most LastCommitBound later. No report is written after it. A
// closed pipe on standard output or error never ends a run.
void CatchInterrupts();
inline constexpr std::chrono::milliseconds LastCommitBound{5'000};

// A second request came: the runs end at once, are kept, and nothing else is done.
bool EndNowRequested();
// Ends the program by the signal of the second request, as if it had ended it there.
[[noreturn]] void EndByTheSignal();

// Whether a stop was asked for; the run's stop seam reads it.
bool StopRequested();

// The exit status that tells the caller how the program was stopped (128 + the signal's
// number: 130 for an interrupt, 143 for a termination, 129 for a hang-up); 0 when it was not.
int StopExitStatus();

// Something to do in the last moment before an at-once end: only calls that are safe inside a
// signal handler. Up to a few; later ones beyond that are not kept.
void AtOnceEnd(void (*cleanup)());

// A file that reaches the size limit (ulimit -f) fails its write with "File too large", as a full
// disk would, instead of ending the program by SIGXFSZ before its report.
void IgnoreFileSizeLimitSignal();

// For tests: as if the signal had arrived.
void RaiseStop(int signal);

}  // namespace kiv::cli
