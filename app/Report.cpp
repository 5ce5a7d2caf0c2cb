#include "Report.h"

#include "Lane.h"
#include "Record.h"

namespace kiv {

using nlohmann::ordered_json;

ordered_json TestReport(const TTestOutcome& outcome) {
  return results::RunObject(results::MakeRecord(outcome));
}

ordered_json UpdateReport(const TUpdateOutcome& outcome) {
  return results::RunObject(results::MakeRecord(outcome));
}

std::vector<ordered_json> LaneRuns(const station::TLaneResult& lane) {
  std::vector<ordered_json> runs;
  const auto add = [&](results::TRunRecord record) {
    record.Recorded = lane.Recorded;
    runs.push_back(results::RunObject(record));
  };
  if (lane.Update) add(results::MakeRecord(*lane.Update));
  if (lane.Test) add(results::MakeRecord(*lane.Test));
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
