#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "Central.h"
#include "Summary.h"

namespace kiv::results {

// The report to look at: one self-contained HTML file, charts drawn here as inline SVG (no script,
// no network), legible on screen and on A4, and at most MaxReportBytes whatever the runs.
// selection describes the filter in words; historyCommand is the command line that lists every
// run of the selection, named where the report lists only the newest. stations: the fleet's
// stations by their heartbeats, for a section of their own (a central store's report, at most
// MaxReportStations of them); null: no such section.
inline constexpr std::size_t MaxReportBytes = 2 * 1024 * 1024;
inline constexpr std::size_t MaxReportStations = 1000;
void WriteHtmlReport(std::ostream& out, const TSummary& summary, const std::string& selection,
                     std::int64_t generatedMs,
                     const std::string& historyCommand = "kivprog history",
                     const std::vector<TFleetStation>* stations = nullptr);

}  // namespace kiv::results
