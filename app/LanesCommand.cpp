// kivprog with several programmers at once: one lane per port, all running at the same time.

#include "LanesCommand.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>
#include <variant>

#include "CarriedImage.h"
#include "Device.h"
#include "HistoryCommand.h"
#include "Lane.h"
#include "Options.h"
#include "PortList.h"
#include "PortWatcher.h"
#include "Report.h"
#include "Signals.h"
#include "SimLine.h"
#include "Station.h"
#include "StrNatComp.h"
#include "Texts.h"
#include "Workbench.h"

namespace kiv {

namespace {

using nlohmann::ordered_json;
using namespace station;

// Usage errors found on the way (a port named twice, a stand-in's switch) name the command.
options::TCommands CommandOf(TJob job) {
  return job == TJob::Update ? options::Cmd::Update : options::Cmd::Test;
}

bool IsSimulate(const std::string& a) {
  return a == "--simulate" || a.rfind("--simulate=", 0) == 0;
}

struct TLanesOptions {
  TJob Job = TJob::Test;
  std::vector<std::string> Ports;
  bool All = false;
  std::vector<std::string> Simulate;  // the switches of each simulated programmer
  int PowerIndex = 0;
  bool Force = false;
  std::optional<std::string> Json;
  std::optional<std::string> Db;
};

std::optional<int> ParseLanes(const std::vector<std::string>& args, TLanesOptions& o) {
  const auto parsed = options::ParseRunCommand(args);
  if (const auto* done = std::get_if<options::TExit>(&parsed)) return done->Status;
  const options::TRunCommand& run = std::get<options::TRunCommand>(parsed);
  o.Job = run.Command == "update" ? TJob::Update : TJob::Test;
  o.Ports = run.Ports;
  o.All = run.All;
  o.Simulate = run.Simulate;
  o.PowerIndex = run.PowerIndex;
  o.Force = run.Force;
  o.Json = run.Json;
  o.Db = run.Db;
  return std::nullopt;
}

std::string Seconds(std::int64_t ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms) / 1000.0);
  return buf;
}

}  // namespace

// Prints the events of every lane as lines prefixed with the lane's port. Lanes call it from
// their own threads; one line is never torn by another.
class TLanePrinter {
 public:
  explicit TLanePrinter(std::ostream& out) : Out(out) {}

  void operator()(const TLaneEvent& e) {
    std::lock_guard<std::mutex> lock(Mutex);
    switch (e.Kind) {
      case TLaneEvent::Started:
        Decile[e.Port] = -1;
        Maximum[e.Port] = 0;
        Line(e.Port, e.Text);
        break;
      case TLaneEvent::Run:
        Told(e.Port, e.Event);
        break;
      case TLaneEvent::Plugged:
        Line(e.Port, "plugged in");
        break;
      case TLaneEvent::Unplugged:
        Line(e.Port, "unplugged");
        break;
      case TLaneEvent::Finished: {
        const TLaneResult& r = *e.Result;
        std::string text = LaneVerdictName(r.Verdict());
        if (r.Verdict() == TLaneVerdict::Error) text += ": " + r.FailureText();
        for (const std::string& pin : r.FailingPins())
          text += "  " + pin;
        Line(e.Port, text);
        break;
      }
    }
    Out.flush();
  }

 private:
  // Every line of a text gets the prefix; "\r\n" as the dialogs write it is one line break.
  void Line(const std::string& port, const std::string& text) {
    std::istringstream in(text);
    std::string part;
    while (std::getline(in, part)) {
      if (!part.empty() && part.back() == '\r') part.pop_back();
      Out << "[" << port << "] " << part << "\n";
    }
  }

  void Told(const std::string& port, const TRunEvent& e) {
    using K = TRunEvent::TKind;
    switch (e.Kind) {
      case K::Status:
        // A failure's "ERROR" comes with its text in the lane's last line.
        if (!e.Text.empty() && e.Text != Text::Error) Line(port, e.Text);
        break;
      case K::PinJudged: {
        std::string text = "pin " + std::to_string(e.Pin) + " " + PinOf(e.Pin).Line + ": " +
                           (e.Result == TPinResult::Passed ? "passed" : "FAILED");
        if (e.Text.find(':') != std::string::npos) text += " (" + e.Text + ")";
        Line(port, text);
        break;
      }
      case K::Identified:
        Line(port, "serial " + e.Text);
        break;
      case K::ProgressRange:
        Maximum[port] = e.Maximum;
        break;
      case K::Progress: {
        if (Maximum[port] <= 0 || e.Position <= 0) break;
        const int decile =
            static_cast<int>(10LL * std::min(e.Position, Maximum[port]) / Maximum[port]);
        if (decile > Decile[port]) {
          Decile[port] = decile;
          Line(port, "written " + std::to_string(decile * 10) + "%");
        }
        break;
      }
      case K::Notice:
        Line(port, "INFO: " + e.Text);
        break;
      default:
        break;
    }
  }

  std::mutex Mutex;
  std::ostream& Out;
  std::map<std::string, int> Decile;
  std::map<std::string, int> Maximum;
};

namespace {

void PrintSummary(std::ostream& out, const std::vector<TLaneResult>& results) {
  std::size_t portWidth = 4, serialWidth = 6;
  for (const TLaneResult& r : results) {
    portWidth = std::max(portWidth, r.Port.size());
    serialWidth = std::max(serialWidth, r.Serial().size());
  }
  const auto row = [&](const std::string& port, const std::string& serial,
                       const std::string& verdict, const std::string& duration) {
    out << port << std::string(portWidth + 2 - port.size(), ' ') << serial
        << std::string(serialWidth + 2 - serial.size(), ' ') << verdict
        << std::string(9 - std::min<std::size_t>(verdict.size(), 8), ' ') << duration << "\n";
  };
  out << "\n";
  row("port", "serial", "verdict", "duration");
  for (const TLaneResult& r : results)
    row(r.Port, r.Serial().empty() ? "---" : r.Serial(), LaneVerdictName(r.Verdict()),
        Seconds(r.DurationMs));
  out.flush();
}

// A lane's report is its run's report, as kivprog gives it for a single port; a job of two runs
// holds both.
ordered_json LaneReport(const TLaneResult& r) {
  if (r.Job == TJob::Test && r.Test) return TestReport(*r.Test);
  if (r.Job == TJob::Update && r.Update) return UpdateReport(*r.Update);
  ordered_json j;
  j["port"] = r.Port;
  j["job"] = JobName(r.Job);
  j["verdict"] = LaneVerdictName(r.Verdict());
  j["update"] = r.Update ? UpdateReport(*r.Update) : ordered_json();
  j["test"] = r.Test ? TestReport(*r.Test) : ordered_json();
  return j;
}

// Into the store, run by run, as a single port's run would be; a failure is one line on standard
// error and changes nothing else.
void RecordLane(const std::optional<std::string>& db, const TLaneResult& r) {
  if (r.Update) cli::RecordRun(db, *r.Update);
  if (r.Test) cli::RecordRun(db, *r.Test);
}

bool WriteJson(const std::string& target, const ordered_json& report) {
  const std::string text = report.dump(2) + "\n";
  if (target == "-") {
    std::cout << text << std::flush;
    return true;
  }
  std::ofstream f(target, std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  if (!f) {
    std::cerr << "kivprog: cannot write the report to " << target << "\n";
    return false;
  }
  return true;
}

int RunLanesOf(const TLanesOptions& o) {
  std::vector<std::string> ports = o.Ports;
  if (o.All) {
    auto listed = EnumeratePorts();
    if (listed) {
      SortPortList(*listed);
      for (const std::string& p : *listed)
        if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
    }
  }
  if (auto same = FindSamePort(ports))
    return options::UsageError(CommandOf(o.Job),
                               same->first == same->second
                                   ? "port " + same->first + " is given twice"
                                   : same->first + " and " + same->second + " are the same port");

  // Each simulated programmer is a device of its own, named after its place on the command line.
  std::map<std::string, std::unique_ptr<sim::TProgrammer>> devices;
  for (std::size_t i = 0; i < o.Simulate.size(); ++i) {
    sim::TConfig config;
    // Simulated programmers of one bench differ in their serial numbers, as real ones do.
    config.Serial = "KP-" + std::to_string(100101 + i);
    if (auto err = sim::ApplySwitches(config, o.Simulate[i]); !err.empty())
      return options::UsageError(CommandOf(o.Job), err);
    const std::string name = "simulated-" + std::to_string(i + 1);
    devices[name] = std::make_unique<sim::TProgrammer>(config);
    ports.push_back(name);
  }
  if (ports.empty()) {
    std::cerr << "kivprog: no serial port to run on\n";
    return 2;
  }

  TLaneEnv env;
  env.MakeClock = [] { return std::make_unique<TRealClock>(); };
  env.MakeLine = [&](const std::string& port, TClock& clock) -> std::unique_ptr<TSerialLine> {
    auto device = devices.find(port);
    if (device != devices.end()) return std::make_unique<sim::TSimLine>(*device->second, clock);
    return MakeSystemSerialLine();
  };
  env.ImageSource = CarriedImageBytes;
  env.StopRequested = cli::StopRequested;

  std::vector<TLaneSetup> setups;
  for (const std::string& p : ports)
    setups.push_back({p, o.Job, o.PowerIndex, o.Force});

  // With the report on standard output, the running lines go to standard error.
  std::ostream& out = o.Json && *o.Json == "-" ? std::cerr : std::cout;
  TLanePrinter printer(out);
  // Each lane is recorded as it ends, one at a time, not when the slowest has ended.
  std::mutex recording;
  const std::vector<TLaneResult> results = RunLanes(setups, env, [&](const TLaneEvent& e) {
    printer(e);
    if (e.Kind != TLaneEvent::Finished) return;
    std::lock_guard<std::mutex> lock(recording);
    RecordLane(o.Db, *e.Result);
  });
  PrintSummary(out, results);

  // Interrupted, the program says so as a single run would; the report still holds every lane.
  int exit = cli::StopExitStatus() != 0 ? cli::StopExitStatus() : WorstExitStatus(results);
  if (o.Json) {
    ordered_json report;
    report["exitStatus"] = exit;
    report["lanes"] = ordered_json::array();
    for (const TLaneResult& r : results)
      report["lanes"].push_back(LaneReport(r));
    if (!WriteJson(*o.Json, report)) exit = 2;
  }
  return exit;
}

}  // namespace

namespace {

struct TStationOptions {
  TStationSetup Setup;
  std::string Watch;
  std::optional<std::string> Json;
  std::optional<std::string> Db;
};

std::optional<int> ParseStation(const std::vector<std::string>& args, TStationOptions& o) {
  const auto parsed = options::ParseRunCommand(args);
  if (const auto* done = std::get_if<options::TExit>(&parsed)) return done->Status;
  const options::TRunCommand& run = std::get<options::TRunCommand>(parsed);
  o.Setup.Job = ParseJob(run.Job).value_or(TJob::Test);
  o.Setup.PowerIndex = run.PowerIndex;
  o.Setup.Force = run.Force;
  o.Watch = run.Watch;
  o.Json = run.Json;
  o.Db = run.Db;
  return std::nullopt;
}

void PrintStationSummary(std::ostream& out, const TStationSummary& s) {
  out << "\nruns " << s.All.Runs << ", passed " << s.All.Passed << ", failed " << s.All.Failed
      << ", errors " << s.All.Errors << "\n";
  if (s.BySerial.empty()) return;
  std::size_t width = 6;
  for (const auto& [serial, counts] : s.BySerial)
    width = std::max(width, serial.size());
  const auto cell = [](int n) {
    std::string t = std::to_string(n);
    return t + std::string(t.size() < 8 ? 8 - t.size() : 1, ' ');
  };
  out << "serial" << std::string(width + 2 - 6, ' ') << "runs    passed  failed  errors\n";
  for (const auto& [serial, c] : s.BySerial) {
    const std::string name = serial.empty() ? "---" : serial;
    out << name << std::string(width + 2 - name.size(), ' ') << cell(c.Runs) << cell(c.Passed)
        << cell(c.Failed) << c.Errors << "\n";
  }
  out.flush();
}

int RunStation(const TStationOptions& o) {
  const TWatchPlace place = ParseWatch(o.Watch);
  std::ofstream json;
  if (o.Json) {
    json.open(*o.Json, std::ios::binary | std::ios::app);
    if (!json) {
      std::cerr << "kivprog: cannot write the report to " << *o.Json << "\n";
      return 2;
    }
  }

  TLaneEnv env;
  env.MakeClock = [] { return std::make_unique<TRealClock>(); };
  env.MakeLine = [](const std::string&, TClock&) { return MakeSystemSerialLine(); };
  env.ImageSource = CarriedImageBytes;
  env.StopRequested = cli::StopRequested;

  TLanePrinter printer(std::cout);
  // Every run that ended, as it ended: the seam where the store of results takes them.
  const auto record = [&](const TLaneResult& r) {
    if (json.is_open()) json << LaneReport(r).dump() << "\n" << std::flush;
    RecordLane(o.Db, r);
  };
  TStation station(
      o.Setup, env, [&](const TLaneEvent& e) { printer(e); }, record);
  std::cerr << "kivprog: " << JobName(o.Setup.Job) << " on every programmer plugged in at "
            << (place.Dir.empty() ? std::string("the serial ports") : place.Dir)
            << (place.Pattern == "*" ? "" : " (" + place.Pattern + ")") << "; Ctrl-C ends\n";
  station.Start(MakeSystemPortWatcher(place));
  // The first interrupt ends the station: the runs under way stop at their next point.
  while (!cli::StopRequested())
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (const int running = station.Running())
    std::cerr << "kivprog: waiting for " << running << " run" << (running == 1 ? "" : "s")
              << " under way\n";
  station.Stop();
  PrintStationSummary(std::cout, station.Summary());
  return 0;
}

}  // namespace

bool IsLanesCommand(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  if (args[0] == "station") return true;
  if (args[0] != "test" && args[0] != "update") return false;
  int ports = 0, simulated = 0;
  for (const std::string& a : args) {
    if (a == "--all") return true;
    if (a == "--port") ++ports;
    if (IsSimulate(a)) ++simulated;
  }
  return ports > 1 || simulated > 1;
}

int RunLanesCommand(const std::vector<std::string>& args) {
  if (args[0] == "station") {
    TStationOptions o;
    if (auto exit = ParseStation(args, o)) return *exit;
    cli::CatchInterrupts();
    return RunStation(o);
  }
  TLanesOptions o;
  if (auto exit = ParseLanes(args, o)) return *exit;
  cli::CatchInterrupts();
  return RunLanesOf(o);
}

}  // namespace kiv
