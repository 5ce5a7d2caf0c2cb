// kivprog: the workbench's two runs from the command line, for production lines and scripts.

#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "CarriedImage.h"
#include "CliView.h"
#include "ComIo.h"
#include "DebugText.h"
#include "Device.h"
#include "Format.h"
#include "HistoryCommand.h"
#include "LanesCommand.h"
#include "Options.h"
#include "PortList.h"
#include "Report.h"
#include "ReportFile.h"
#include "RunLines.h"
#include "Signals.h"
#include "SimLine.h"
#include "StrNatComp.h"
#include "Workbench.h"

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

using namespace kiv;
using nlohmann::ordered_json;

namespace {

struct TOptions {
  std::string Command;
  std::optional<std::string> Port;
  std::optional<std::string> Simulate;
  int PowerIndex = 0;
  bool Force = false;
  bool Trace = false;
  std::optional<std::string> Json;
  std::optional<std::string> Db;
};

// The run's own usage errors (a stand-in's switch) read as the parser's.
int UsageError(const std::string& command, const std::string& why) {
  return options::UsageError(command == "update" ? options::Cmd::Update : options::Cmd::Test, why);
}

// Parses the arguments; returns an exit status when they are not usable or the parser has
// answered them (help, version).
std::optional<int> Parse(const std::vector<std::string>& args, TOptions& o) {
  const auto command = options::ParseKivprog(args);
  if (const auto* done = std::get_if<options::TExit>(&command)) return done->Status;
  o.Command = args[0];
  if (const options::TCommands id = std::get<options::TCommands>(command);
      id & (options::Cmd::Ports | options::Cmd::Image)) {
    const auto given = options::Parse(id, {args.begin() + 1, args.end()});
    if (const auto* done = std::get_if<options::TExit>(&given)) return done->Status;
    return std::nullopt;
  }
  const auto parsed = options::ParseRunCommand(args);
  if (const auto* done = std::get_if<options::TExit>(&parsed)) return done->Status;
  const options::TRunCommand& run = std::get<options::TRunCommand>(parsed);
  if (!run.Ports.empty()) o.Port = run.Ports.front();
  if (!run.Simulate.empty()) o.Simulate = run.Simulate.front();
  o.PowerIndex = run.PowerIndex;
  o.Force = run.Force;
  o.Trace = run.Trace;
  o.Json = run.Json;
  o.Db = run.Db;
  return std::nullopt;
}

int ListPorts() {
  auto ports = EnumeratePorts();
  if (!ports) return Exit::Ok;
  SortPortList(*ports);
  for (const auto& p : *ports)
    std::cout << p << "\n";
  return Exit::Ok;
}

int Run(const TOptions& o) {
  // With the report on standard output, the running lines go to standard error.
  std::ostream& out = o.Json && *o.Json == "-" ? std::cerr : std::cout;
  TCliView view(out);
  view.ProgressBar = isatty(fileno(&out == &std::cerr ? stderr : stdout));

  sim::TConfig config;
  if (o.Simulate)
    if (auto err = sim::ApplySwitches(config, *o.Simulate); !err.empty())
      return UsageError(o.Command, err);

  // Where the report goes is settled before anything is sent, and an earlier report there is
  // taken away: whatever happens from here, no file passes for this run's that it did not write.
  std::optional<cli::TReportFile> reportFile;
  if (o.Json) {
    reportFile.emplace(*o.Json);
    auto bad = reportFile->Check();
    if (!bad) bad = reportFile->RemoveEarlier();
    if (bad) {
      std::cerr << "kivprog: cannot write the report to " << *o.Json << ": " << *bad << "\n";
      return Exit::Usage;
    }
    cli::AtOnceEnd(&cli::TReportFile::AbandonNow);
  }
  TRealClock clock;
  sim::TProgrammer device(config);
  std::unique_ptr<TSerialLine> line;
  std::string port;
  if (o.Simulate) {
    line = std::make_unique<sim::TSimLine>(device, clock);
    port = "simulated";
  } else {
    line = MakeSystemSerialLine();
    port = *o.Port;
  }
  TComIo io(*line, clock, [&] { return port; });
  if (o.Trace) {
    // The raw exchange in the debug log's dump rows, so a technician can read it byte by byte.
    io.Trace = [](bool sent, const std::uint8_t* data, std::size_t count) {
      std::cerr << (sent ? "sent " : "received ") << count << " bytes\n";
      for (const auto& row : BuffLines(data, count, static_cast<int>(count)))
        std::cerr << row << "\n";
    };
  }
  TWorkbench wb(view, io, clock);
  wb.ImageSource = CarriedImageBytes;
  wb.StopRequested = cli::StopRequested;

  // The report and the exit status come from the outcome alone.
  ordered_json report;
  int exit = Exit::Ok;
  std::vector<std::string> failure;
  const std::optional<std::string> systemPort =
      o.Simulate ? std::nullopt : std::optional<std::string>(port);
  if (o.Command == "test") {
    const TTestOutcome outcome = wb.RunTest({SupplyFor(o.PowerIndex), {}});
    cli::RecordRun(o.Db, outcome);
    report = TestReport(outcome);
    exit = ExitStatus(outcome);
    failure = FailureLines(outcome, systemPort);
  } else {
    wb.LoadImageInfo();
    const bool force = o.Force;
    const TUpdateOutcome outcome = wb.RunUpdate({{}, [force] { return force; }});
    cli::RecordRun(o.Db, outcome);
    report = UpdateReport(outcome);
    exit = ExitStatus(outcome);
    failure = FailureLines(outcome, systemPort);
    for (const std::string& said : UpdateLines(outcome))
      out << said << "\n";
    out.flush();
  }
  // Stopped by a signal: the status says which, as a shell would for a program it ended.
  if (exit == Exit::Interrupted && cli::StopExitStatus() != 0) exit = cli::StopExitStatus();

  for (const std::string& said : failure)
    std::cerr << "kivprog: " << said << "\n";
  // Without its report the caller cannot know the verdict, whatever it was.
  if (reportFile) {
    if (auto bad = reportFile->Write(report.dump(2) + "\n")) {
      std::cerr << "kivprog: cannot write the report to " << *o.Json << ": " << *bad << "\n";
      return Exit::ReportLost;
    }
  }
  return exit;
}

int ShowImage() {
  const TImagePtr image = MakeImage(CarriedImageBytes());
  const TBiosInfo& info = image->Info;
  const std::uint32_t end = info.EndOffset();
  const std::uint32_t start = ImageFormat::FlashOffset;
  const std::uint32_t blocks =
      end > start ? (end - start + ImageFormat::BlockSize - 1) / ImageFormat::BlockSize : 0;
  std::cout << "resource:   " << ImageResourceName << " (" << image->Bytes.size() << " bytes)\n"
            << "version:    " << VersionText(info.Version) << "\n"
            << "info:       " << Text16(info.ProgInfo) << "\n"
            << "end offset: " << end << " (0x" << std::hex << end << std::dec << ")\n"
            << "blocks:     " << blocks << "\n";
  return Exit::Ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (IsLanesCommand(args)) return RunLanesCommand(args);
  if (!args.empty() && cli::IsHistoryCommand(args[0])) return cli::HistoryCommand(args);
  TOptions o;
  if (auto exit = Parse(args, o)) return *exit;
  if (o.Command == "ports") return ListPorts();
  if (o.Command == "image") return ShowImage();
  cli::CatchInterrupts();
  return Run(o);
}
