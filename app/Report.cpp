#include "Report.h"

#include "JobRecord.h"
#include "Lane.h"

namespace kiv {

using nlohmann::ordered_json;

ordered_json TestReport(const TTestOutcome& outcome) {
  return results::RunObject(station::MakeJobRecord(std::nullopt, outcome, {}, {})->Runs.front());
}

ordered_json UpdateReport(const TUpdateOutcome& outcome) {
  return results::RunObject(station::MakeJobRecord(outcome, std::nullopt, {}, {})->Runs.front());
}

std::vector<ordered_json> LaneRuns(const station::TLaneResult& lane) {
  std::vector<ordered_json> runs;
  if (lane.Record)
    for (const results::TRunRecord& run : lane.Record->Runs)
      runs.push_back(results::RunObject(run));
  return runs;
}

ordered_json LanesReport(const std::vector<station::TLaneResult>& lanes, int exitStatus) {
  ordered_json report;
  report["schemaVersion"] = results::RunSchemaVersion;
  report["exitStatus"] = exitStatus;
  report["lanes"] = ordered_json::array();
  for (const station::TLaneResult& lane : lanes)
    for (ordered_json& run : LaneRuns(lane))
      report["lanes"].push_back(std::move(run));
  return report;
}

std::string StationLines(const station::TLaneResult& lane) {
  std::string lines;
  for (const ordered_json& run : LaneRuns(lane))
    lines += JsonText(run) + "\n";
  return lines;
}

std::string PlainLineBreaks(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  while (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

}  // namespace kiv
