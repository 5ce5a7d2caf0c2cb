#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "Summary.h"

namespace kiv::results {

// The report to look at: one self-contained HTML file, charts drawn here as inline SVG (no script,
// no network), legible on screen and on A4. selection describes the filter in words.
void WriteHtmlReport(std::ostream& out, const TSummary& summary, const std::string& selection,
                     std::int64_t generatedMs);

}  // namespace kiv::results
