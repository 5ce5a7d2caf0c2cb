#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "Summary.h"

namespace kiv::results {

// The report's shape's version (docs/report.schema.json); it goes up when keys are added, change
// their meaning or go away.
inline constexpr int ReportSchemaVersion = 2;

// The figures of the HTML report as one object for scripts and dashboards (kivprog report --format
// json): the same TReportFigures the HTML report draws, written through JsonText. Voltages are in
// centivolts as in the run object; shares are fractions from 0 to 1; unknown values are null.
nlohmann::ordered_json ReportObject(const TSummary& summary, const std::string& selection,
                                    std::int64_t generatedMs);

}  // namespace kiv::results
