#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Outcome.h"

namespace kiv {

// What kivprog says in words after a run, beside the report, from the outcome alone.

// The failure, as the window's dialog shows it, then the port's cause in words where one can be
// told ("/dev/ttyUSB0: permission denied; ..."). port: the port the run used; nullopt for the
// built-in stand-in. Empty when the run did not fail.
std::vector<std::string> FailureLines(const TRunOutcome& outcome,
                                      const std::optional<std::string>& port);

// The versions before and after a write, and an explicit line when the programmer ran newer
// firmware than the carried one and was written back to it.
std::vector<std::string> UpdateLines(const TUpdateOutcome& outcome);

}  // namespace kiv
