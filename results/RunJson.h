#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "Record.h"

namespace kiv {

// The one writer of every JSON text the programs give: live reports, lanes reports, the
// station's lines and the history's. It never throws for what the value holds: bytes that are
// not UTF-8 (a port named by the file system, say) become U+FFFD instead of ending the program
// without its report. indent -1: one line; otherwise that many spaces per level. No line end.
std::string JsonText(const nlohmann::ordered_json& value, int indent = -1);

}  // namespace kiv

namespace kiv::results {

// The shape's version, the first key of every run object and lanes report; it goes up when keys
// are added, change their meaning or go away. 2: the run id, operator, order, limits, recorded,
// the programmer's test firmware and firmware versions apart, and the carried image's SHA-256.
// 3: the bundle the run ran under.
inline constexpr int RunSchemaVersion = 3;

// A run as every report gives it: the live report of kivprog, each run of a lanes report, each
// line of the station and of the history. One shape for all (docs/run.schema.json): what a run
// established comes from its record, so a report read live and one read back from the store are
// the same object. Unknown values are null.
nlohmann::ordered_json RunObject(const TRunRecord& record);

}  // namespace kiv::results
