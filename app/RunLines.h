#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Outcome.h"

namespace kiv {

// What kivprog says in words after a run, beside the report, from the outcome alone.

// The versions before and after a write, and an explicit line when the programmer ran newer
// firmware than the carried one and was written back to it.
std::vector<std::string> UpdateLines(const TUpdateOutcome& outcome);

}  // namespace kiv
