#pragma once

#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Pipeline.h"
#include "ReportFile.h"

namespace kiv::cli {

// The report of a whole command (--json FILE|-): checked before the first run, an earlier report
// taken away, and this one written when all jobs have ended, replaced in one step.
class TReportSink : public station::TSink {
 public:
  // Makes the text from all jobs and the exit status they amount to.
  using TMake = std::function<std::string(const std::vector<station::TLaneResult>&, int)>;
  // name: what the report is ("the JSON report"), as a failure at its edge names it.
  TReportSink(std::string name, std::string target, TMake make, std::ostream& err);

  std::string Name() const override { return ReportName + " " + File.Target(); }
  bool Owed() const override { return true; }
  std::optional<std::string> Check() override;
  void JobEnded(const station::TLaneResult&) override {}
  bool Finish(const std::vector<station::TLaneResult>& all, int exitStatus) override;

 private:
  std::string ReportName;
  TReportFile File;
  TMake Make;
  std::ostream& Err;
};

// The station's JSON lines (station --json FILE|-): one run object per line, appended as each run
// ends, so a line's reader sees every run at once and a crash loses none that ended.
class TLinesSink final : public station::TSink {
 public:
  TLinesSink(std::string target, std::ostream& standardOut, std::ostream& err);
  std::string Name() const override { return "the station's JSON lines " + Target; }
  std::optional<std::string> Check() override;
  void JobEnded(const station::TLaneResult& result) override;

 private:
  void Append(const std::string& lines);

  std::string Target;
  std::ostream& StandardOut;
  std::ostream& Err;
  std::ofstream File;
  bool Failed = false;  // said once
};

// The JUnit XML of every run of a command: one test suite per run, one test case per pin or per
// step of an update.
std::string JUnitReport(const std::vector<station::TLaneResult>& all);

// The JSON report of a command: the run's report for a single run, or every lane's with the exit
// status for several.
std::string JsonReport(const std::vector<station::TLaneResult>& all, int exitStatus,
                       bool severalLanes);

}  // namespace kiv::cli
