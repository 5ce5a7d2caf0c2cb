#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ExitStatus.h"
#include "Outcome.h"
#include "RunJson.h"  // JsonText: the one writer of every report's text

namespace kiv::station {
struct TLaneResult;
}

namespace kiv {

// The JSON reports of the two runs: the run object (results/RunJson.h) of the record the store
// keeps of the outcome, so the live report and the history's line of a run are the same.
nlohmann::ordered_json TestReport(const TTestOutcome& outcome);
nlohmann::ordered_json UpdateReport(const TUpdateOutcome& outcome);

// The run objects of one lane, from its job's record, in the order they ran.
std::vector<nlohmann::ordered_json> LaneRuns(const station::TLaneResult& lane);

// The report of several lanes: {"schemaVersion", "exitStatus", "lanes": [run objects]}, every
// lane's runs in the order of the lanes.
nlohmann::ordered_json LanesReport(const std::vector<station::TLaneResult>& lanes, int exitStatus);

// What the station appends to its --json file when a lane ends: one line per run object, each
// ended by a line break.
std::string StationLines(const station::TLaneResult& lane);

// "\r\n" as the dialogs show it becomes a plain line break; trailing breaks go.
std::string PlainLineBreaks(const std::string& text);

}  // namespace kiv
