#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "Summary.h"

namespace kiv::results {

// The report to look at: one self-contained HTML file, charts drawn here as inline SVG (no script,
// no network), legible on screen and on A4, and at most MaxReportBytes whatever the runs.
// selection describes the filter in words; historyCommand is the command line that lists every
// run of the selection, named where the report lists only the newest.
inline constexpr std::size_t MaxReportBytes = 2 * 1024 * 1024;
void WriteHtmlReport(std::ostream& out, const TSummary& summary, const std::string& selection,
                     std::int64_t generatedMs,
                     const std::string& historyCommand = "kivprog history");

}  // namespace kiv::results
