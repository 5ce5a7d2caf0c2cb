/*
 * Turns lane results into report text and delivers it in two ways. TReportSink clears its target
 * in Check and writes one text in Finish; TLinesSink opens its target in Check and appends as each
 * job ends, so Check must come first. Both tell of a failed write on Err, but only Finish also
 * returns it.
 */
#include "Sinks.h"

#include <nlohmann/json.hpp>

#include <sstream>

#include "Export.h"
#include "Record.h"
#include "Report.h"
#include "Signals.h"

namespace kiv::cli {

using station::TLaneResult;

std::string JsonReport(const std::vector<TLaneResult>& all, int exitStatus, bool severalLanes) {
  // One lane with two runs, or with none, still gets the lanes form, which carries the exit
  // status.
  if (!severalLanes && all.size() == 1) {
    const auto runs = LaneRuns(all.front());
    if (runs.size() == 1) return JsonText(runs.front(), 2) + "\n";
  }
  return JsonText(LanesReport(all, exitStatus), 2) + "\n";
}

// Lanes that hold no record add nothing; the others' runs keep lane order.
std::string JUnitReport(const std::vector<TLaneResult>& all) {
  std::vector<results::TRunRecord> records;
  for (const TLaneResult& lane : all)
    if (lane.Record)
      records.insert(records.end(), lane.Record->Runs.begin(), lane.Record->Runs.end());
  std::ostringstream out;
  results::WriteJUnit(out, records);
  return out.str();
}

TReportSink::TReportSink(std::string name, std::string target, TMake make, std::ostream& err)
    : ReportName(std::move(name)), File(std::move(target)), Make(std::move(make)), Err(err) {}

std::optional<std::string> TReportSink::Check() {
  // Settled before anything is sent, and an earlier report there taken away: whatever happens
  // from here, no file passes for this command's report that it did not write.
  auto bad = File.Check();
  // Skipped when the check failed, so a refused target is not touched here.
  if (!bad) bad = File.RemoveEarlier();
  if (bad) return "cannot write the report to " + File.Target() + ": " + *bad;
  // Registered only once the target has passed; an interrupt's forced end skips destructors, so it
  // needs this plain function.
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

// Both streams are kept by reference and must outlive the sink.
TLinesSink::TLinesSink(std::string target, std::ostream& standardOut, std::ostream& err)
    : Target(std::move(target)), StandardOut(standardOut), Err(err) {}

std::optional<std::string> TLinesSink::Check() {
  if (Target == "-") return std::nullopt;
  File.open(Target, std::ios::binary | std::ios::app);
  if (!File) return "cannot write the report to " + Target + ": it cannot be opened for appending";
  return std::nullopt;
}

void TLinesSink::JobEnded(const TLaneResult& result) {
  Append(StationLines(result));
}

void TLinesSink::Append(const std::string& lines) {
  std::ostream& out = Target == "-" ? StandardOut : File;
  out << lines << std::flush;
  // A failed stream stays failed, so every later job gets here too; Failed keeps it to one
  // message.
  if (!out && !Failed) {
    Failed = true;
    Err << "kivprog: cannot write the report to " << Target << "\n";
  }
}

}  // namespace kiv::cli
