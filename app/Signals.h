#pragma once

namespace kiv::cli {

// The command line's answer to being interrupted (Ctrl+C, a kill, a closed terminal): the first
// request asks the run under way to stop at its next safe point, so the port is given back and
// the report says "interrupted"; a second one ends the program at once, after giving back the
// open ports. A closed pipe on standard output or error never ends a run.
void CatchInterrupts();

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
