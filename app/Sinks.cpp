#include "Sinks.h"

#include <nlohmann/json.hpp>

#include "Report.h"
#include "Signals.h"

namespace kiv::cli {

using nlohmann::ordered_json;
using station::TLaneResult;

namespace {

// Every report goes out through here: a device text or a port name that is not UTF-8 is
// replaced, never a reason to lose the report.
std::string Text(const ordered_json& j, int indent) {
  return j.dump(indent, ' ', false, ordered_json::error_handler_t::replace);
}

std::vector<ordered_json> RunObjects(const TLaneResult& r) {
  std::vector<ordered_json> runs;
  if (r.Update) runs.push_back(UpdateReport(*r.Update));
  if (r.Test) runs.push_back(TestReport(*r.Test));
  return runs;
}

}  // namespace

std::string JsonReport(const std::vector<TLaneResult>& all, int exitStatus, bool severalLanes) {
  if (!severalLanes && all.size() == 1) {
    const auto runs = RunObjects(all.front());
    if (runs.size() == 1) return Text(runs.front(), 2) + "\n";
  }
  ordered_json report;
  report["exitStatus"] = exitStatus;
  report["lanes"] = ordered_json::array();
  for (const TLaneResult& r : all)
    for (ordered_json& run : RunObjects(r))
      report["lanes"].push_back(std::move(run));
  return Text(report, 2) + "\n";
}

std::vector<std::string> RunReports(const TLaneResult& result) {
  std::vector<std::string> lines;
  for (const ordered_json& run : RunObjects(result))
    lines.push_back(Text(run, -1));
  return lines;
}

TReportSink::TReportSink(std::string target, TMake make, std::ostream& err)
    : File(std::move(target)), Make(std::move(make)), Err(err) {}

std::optional<std::string> TReportSink::Check() {
  // Settled before anything is sent, and an earlier report there taken away: whatever happens
  // from here, no file passes for this command's report that it did not write.
  auto bad = File.Check();
  if (!bad) bad = File.RemoveEarlier();
  if (bad) return "cannot write the report to " + File.Target() + ": " + *bad;
  AtOnceEnd(&TReportFile::AbandonNow);
  return std::nullopt;
}

bool TReportSink::Finish(const std::vector<TLaneResult>& all, int exitStatus) {
  if (auto bad = File.Write(Make(all, exitStatus))) {
    Err << "kivprog: cannot write the report to " << File.Target() << ": " << *bad << "\n";
    return false;
  }
  return true;
}

TLinesSink::TLinesSink(std::string target, std::ostream& standardOut, std::ostream& err)
    : Target(std::move(target)), StandardOut(standardOut), Err(err) {}

std::optional<std::string> TLinesSink::Check() {
  if (Target == "-") return std::nullopt;
  File.open(Target, std::ios::binary | std::ios::app);
  if (!File) return "cannot write the report to " + Target + ": it cannot be opened for appending";
  return std::nullopt;
}

void TLinesSink::JobEnded(const TLaneResult& result) {
  for (const std::string& line : RunReports(result))
    Append(line);
}

void TLinesSink::Append(const std::string& line) {
  std::ostream& out = Target == "-" ? StandardOut : File;
  out << line << "\n" << std::flush;
  if (!out && !Failed) {
    Failed = true;
    Err << "kivprog: cannot write the report to " << Target << "\n";
  }
}

}  // namespace kiv::cli
