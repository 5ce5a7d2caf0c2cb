// kivprog: the workbench's two runs from the command line, for production lines and scripts.

#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CarriedImage.h"
#include "CliView.h"
#include "ComIo.h"
#include "DebugText.h"
#include "Device.h"
#include "Format.h"
#include "HistoryCommand.h"
#include "LanesCommand.h"
#include "PortList.h"
#include "ProgramVersion.h"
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

const char* const Usage =
    "usage: kivprog ports\n"
    "       kivprog test (--port NAME | --simulate[=SWITCH,...]) [--power 3.3|5]\n"
    "                    [--json FILE|-] [--trace] [--db PATH|URI]\n"
    "       kivprog update (--port NAME | --simulate[=SWITCH,...]) [--force]\n"
    "                    [--json FILE|-] [--trace] [--db PATH|URI]\n"
    "       kivprog test|update (--port NAME --port NAME ... | --all | --simulate ... --simulate "
    "...)\n"
    "                    [--power 3.3|5 | --force] [--json FILE|-] [--db PATH|URI]\n"
    "       kivprog station [--job test|update|update+test] [--power 3.3|5] [--force]\n"
    "                    [--watch DIR|PATTERN] [--json FILE] [--db PATH|URI]\n"
    "       kivprog image\n"
    "       kivprog history [FILTERS] [--format table|csv|json|junit] [--readings] [--db ...]\n"
    "       kivprog report --html FILE [FILTERS] [--db ...]\n"
    "       kivprog --version\n"
    "\n"
    "  ports       list the serial ports in natural order\n"
    "  test        pin self-test of the programmer's 10-pin connector\n"
    "  update      bring the programmer's firmware to the version carried here\n"
    "  station     run the job on every programmer as it is plugged in, until Ctrl-C\n"
    "  image       show the carried firmware image\n"
    "  history     the stored runs; 'kivprog history --help' lists the filters\n"
    "  report      an HTML report with charts of the stored runs\n"
    "\n"
    "  --port NAME          the programmer's serial port; several run one lane each at once\n"
    "  --all                one lane for every port that 'kivprog ports' lists\n"
    "  --simulate[=...]     a built-in programmer stand-in instead of a port; switches such as\n"
    "                       supply=5, vcc=412, hv=1331, low=MISO, silence@A0 make it misbehave\n"
    "  --power 3.3|5        the target supply to expect (default 3.3)\n"
    "  --force              write the firmware even when the versions are equal\n"
    "  --json FILE|-        write a JSON report; '-' writes it to standard output alone\n"
    "  --trace              print every frame sent and received on standard error\n"
    "  --db PATH|URI        record the run in this SQLite file or postgresql:// database;\n"
    "                       default: [RESULTS] Database in Kiv-Tool.ini, else Kiv-Results.db\n"
    "                       beside it; '' records nothing\n"
    "\n"
    "  --help               after a command: what that command takes\n"
    "\n"
    "exit status: 0 OK (or up to date), 1 errors found, 2 the run failed, 3 the report could\n"
    "             not be written (the run's verdict is unknown), 64 bad usage, and for a run\n"
    "             stopped by a signal 130 (SIGINT), 143 (SIGTERM) or 129 (SIGHUP)\n";

// What each command takes, for "kivprog COMMAND --help".
std::string CommandHelp(const std::string& command) {
  if (command == "ports") return "usage: kivprog ports\n  list the serial ports in natural order\n";
  if (command == "image") return "usage: kivprog image\n  show the carried firmware image\n";
  const bool test = command == "test";
  return std::string("usage: kivprog ") + command + " (--port NAME | --simulate[=SWITCH,...])" +
         (test ? " [--power 3.3|5]" : " [--force]") + " [--json FILE|-] [--trace]\n" +
         (test ? "  pin self-test of the programmer's 10-pin connector\n"
               : "  bring the programmer's firmware to the version carried here\n") +
         "\n"
         "  --port NAME          the programmer's serial port; several run one lane each at once\n"
         "  --all                one lane for every port that 'kivprog ports' lists\n"
         "  --simulate[=...]     a built-in programmer stand-in instead of a port\n" +
         (test ? "  --power 3.3|5        the target supply to expect (default 3.3)\n"
               : "  --force              write the firmware even when the versions are equal\n") +
         "  --json FILE|-        write a JSON report; '-' writes it to standard output alone;\n"
         "                       checked before the run, replaced in one step after it\n"
         "  --trace              print every frame sent and received on standard error\n"
         "\n"
         "verdict (JSON \"verdict\") and exit status:\n" +
         (test ? "  passed 0, errors-found 1, failed 2, interrupted 130/143/129\n"
               : "  written 0, up-to-date 0, failed 2, interrupted 130/143/129\n") +
         "  3 when the report could not be written, 64 for bad usage\n";
}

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

int UsageError(const std::string& why) {
  std::cerr << "kivprog: " << why << "\n" << Usage;
  return Exit::Usage;
}

// Parses the arguments; returns an exit status when they are not usable.
std::optional<int> Parse(const std::vector<std::string>& args, TOptions& o) {
  if (args.empty()) return UsageError("no command given");
  o.Command = args[0];
  if (o.Command == "-h" || o.Command == "--help") {
    std::cout << Usage;
    return Exit::Ok;
  }
  if (o.Command == "--version") {
    if (args.size() > 1) return UsageError("--version takes no options");
    std::cout << "kivprog " << ProgramVersion << "\n";
    return Exit::Ok;
  }
  const bool run = o.Command == "test" || o.Command == "update";
  if (!run && o.Command != "ports" && o.Command != "image")
    return UsageError("unknown command " + o.Command);
  // --port and --simulate may name several programmers; any other option is given once.
  std::set<std::string> given;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      std::cout << CommandHelp(o.Command);
      return Exit::Ok;
    }
    if (a.rfind("--", 0) == 0 && a != "--port" && a.rfind("--simulate", 0) != 0 &&
        !given.insert(a).second)
      return UsageError(a + " given more than once");
    const auto value = [&](const char* name) -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      (void)name;
      return args[++i];
    };
    if (!run) return UsageError(o.Command + " takes no options");
    if (a == "--port") {
      if (!(o.Port = value("--port"))) return UsageError("--port needs a name");
    } else if (a == "--simulate" || a.rfind("--simulate=", 0) == 0) {
      o.Simulate = a.size() > 10 ? a.substr(11) : std::string();
    } else if (a == "--trace") {
      o.Trace = true;
    } else if (a == "--force" && o.Command == "update") {
      o.Force = true;
    } else if (a == "--power" && o.Command == "test") {
      auto v = value("--power");
      if (!v || (*v != "3.3" && *v != "5")) return UsageError("--power takes 3.3 or 5");
      o.PowerIndex = *v == "5" ? 1 : 0;
    } else if (a == "--db") {
      if (!(o.Db = value("--db"))) return UsageError("--db needs a file name or URI");
    } else if (a == "--json") {
      if (!(o.Json = value("--json"))) return UsageError("--json needs a file name or -");
    } else {
      return UsageError("unknown option " + a);
    }
  }
  if (run && o.Port.has_value() == o.Simulate.has_value())
    return UsageError("give either --port or --simulate");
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
    if (auto err = sim::ApplySwitches(config, *o.Simulate); !err.empty()) return UsageError(err);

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
