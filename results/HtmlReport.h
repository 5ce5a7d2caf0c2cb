#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "Record.h"

namespace kiv::results {

// The report to look at: one self-contained HTML file, charts drawn here as inline SVG (no script,
// no network). runs newest first, with pins and readings; selection describes the filter in words.
void WriteHtmlReport(std::ostream& out, const std::vector<TRunRecord>& runs,
                     const std::string& selection, std::int64_t generatedMs);

}  // namespace kiv::results
