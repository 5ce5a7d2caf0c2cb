#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Outcome.h"
#include "Station.h"
#include "StationTexts.h"

namespace kiv {

// What kivprog says in words after a run, beside the report, from the outcome alone.

// The versions before and after a write, and an explicit line when the programmer ran newer
// firmware than the carried one and was written back to it.
std::vector<std::string> UpdateLines(const TUpdateOutcome& outcome);

// What kivprog station says when it ends, in the station's language: the totals, then a table of
// the programmers by serial number (in columns as wide as the language's heads need).
std::string StationSummaryText(const station::TStationSummary& summary,
                               station::TLanguage language);

}  // namespace kiv
