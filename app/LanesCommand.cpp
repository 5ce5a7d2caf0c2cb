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

#include "CarriedImage.h"
#include "Device.h"
#include "HistoryCommand.h"
#include "Lane.h"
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

// Handed back for bad usage. UsageError returns it, so it ends up as the program's exit status,
// apart from the 0, 1 and 2 that a finished run can give.
constexpr int ExitUsage = 64;

const char* const LanesUsage =
    "usage: kivprog test (--port NAME ... | --all | --simulate[=SWITCH,...] ...) [--power 3.3|5]\n"
    "                    [--json FILE|-] [--db PATH|URI]\n"
    "       kivprog update (--port NAME ... | --all | --simulate[=SWITCH,...] ...) [--force]\n"
    "                    [--json FILE|-] [--db PATH|URI]\n"
    "\n"
    "  Several --port, --simulate or --all run one lane per programmer, all at the same time.\n"
    "  --all                every serial port listed by 'kivprog ports'\n"
    "  --simulate[=...]     one built-in stand-in per --simulate, named simulated-1, -2, ...\n"
    "  --db PATH|URI        record each lane's run there as it ends (as for a single port)\n"
    "\n"
    "exit status: the worst of the lanes: 2 a run failed, 1 errors found, 0 all passed;\n"
    "64 bad usage\n";

const char* const StationUsage =
    "usage: kivprog station [--job test|update|update+test] [--power 3.3|5] [--force]\n"
    "                       [--watch DIR|PATTERN] [--json FILE] [--db PATH|URI]\n"
    "\n"
    "  Waits for programmers to be plugged in and runs the job on each as it appears, once per\n"
    "  plug; a programmer unplugged and plugged again is run again. Ctrl-C ends it after a\n"
    "  summary.\n"
    "  --job ...            what to do with each programmer (default test)\n"
    "  --watch DIR|PATTERN  where programmers appear (default /dev/serial/by-id; on Windows the\n"
    "                       serial ports); DIR/usb-KIV* takes only the matching entries\n"
    "  --json FILE          append one JSON line per run to FILE\n"
    "  --db PATH|URI        record every run there (default: the store kivprog records in)\n";

// Returns the status after printing the reason and the usage text, so a parser can reject the
// command line in one return statement. Station callers must pass StationUsage, because the
// default is the text for test and update.
int UsageError(const std::string& why, const char* usage = LanesUsage) {
  std::cerr << "kivprog: " << why << "\n" << usage;
  return ExitUsage;
}

// rfind with position 0 tests for a prefix without searching the rest of the word. The equals sign
// is part of the prefix, so "--simulated" does not match.
bool IsSimulate(const std::string& a) {
  return a == "--simulate" || a.rfind("--simulate=", 0) == 0;
}

// What the command line asked for, filled by ParseLanes and read by RunLanesOf. One PowerIndex and
// one Force hold for all lanes of a run.
struct TLanesOptions {
  TJob Job = TJob::Test;
  std::vector<std::string> Ports;
  bool All = false;
  std::vector<std::string> Simulate;  // the switches of each simulated programmer
  // 0 stands for 3.3 and 1 for 5. An update keeps the 0, since ParseLanes takes --power for a test
  // alone.
  int PowerIndex = 0;
  bool Force = false;
  // Unset means no report. A lone "-" sends the report to standard output and moves the running
  // lines to standard error.
  std::optional<std::string> Json;
  std::optional<std::string> Db;
};

// Returns an exit status when the command line is refused and nothing when the run may go on.
// args[0] must exist and hold the command word; anything other than "update" is read as a test.
std::optional<int> ParseLanes(const std::vector<std::string>& args, TLanesOptions& o) {
  o.Job = args[0] == "update" ? TJob::Update : TJob::Test;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next word as the option's value and moves i on to it, so the loop does not read
    // that word again as an option. At the end of the line it returns nothing, which each caller
    // turns into a usage error.
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == "--port") {
      auto v = value();
      if (!v) return UsageError("--port needs a name");
      o.Ports.push_back(*v);
    } else if (a == "--all") {
      o.All = true;
    } else if (IsSimulate(a)) {
      // "--simulate" is 10 characters and the equals sign the 11th, so the switches begin at index
      // 11. "--simulate=supply=5" gives "supply=5", while a bare "--simulate" gives an empty
      // string that still counts as one programmer.
      o.Simulate.push_back(a.size() > 10 ? a.substr(11) : std::string());
    } else if (a == "--force" && o.Job == TJob::Update) {
      o.Force = true;
    } else if (a == "--power" && o.Job == TJob::Test) {
      auto v = value();
      if (!v || (*v != "3.3" && *v != "5")) return UsageError("--power takes 3.3 or 5");
      o.PowerIndex = *v == "5" ? 1 : 0;
    } else if (a == "--json") {
      if (!(o.Json = value())) return UsageError("--json needs a file name or -");
    } else if (a == "--db") {
      if (!(o.Db = value())) return UsageError("--db needs a file name or URI");
    } else if (a == "--trace") {
      return UsageError("--trace follows a single port");
    } else {
      return UsageError("unknown option " + a);
    }
  }
  return std::nullopt;
}

// Milliseconds as seconds with one decimal: 12340 becomes "12.3 s".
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
  // Keeps a reference to the stream, which must therefore outlive the printer.
  explicit TLanePrinter(std::ostream& out) : Out(out) {}

  void operator()(const TLaneEvent& e) {
    // Held for the whole event, including the final flush. It guards Decile as well as the stream,
    // so an event of several lines also comes out in one piece.
    std::lock_guard<std::mutex> lock(Mutex);
    switch (e.Kind) {
      case TLaneEvent::Started:
        // Starting below zero lets a progress event at position 0 print "written 0%". It also
        // resets the port for its next run; otherwise a second run would stay silent until it
        // passed the first one's last decile.
        Decile[e.Port] = -1;
        Line(e.Port, e.Text);
        break;
      case TLaneEvent::Step:
        // A failure's "ERROR" comes with its text in the lane's last line.
        if (e.Text != Text::Error) Line(e.Port, e.Text);
        break;
      case TLaneEvent::PinResult: {
        std::string text = "pin " + std::to_string(e.Pin) + " " + PinOf(e.Pin).Line + ": " +
                           (e.Passed ? "passed" : "FAILED");
        // The event's text is added only when it contains a colon; any other text is dropped, as
        // the verdict word is already there.
        if (e.Text.find(':') != std::string::npos) text += " (" + e.Text + ")";
        Line(e.Port, text);
        break;
      }
      case TLaneEvent::Serial:
        Line(e.Port, "serial " + e.Text);
        break;
      case TLaneEvent::Progress: {
        // Rounds down to tenths, so a line appears only when a new tenth is reached. Position 700
        // of 2048 gives 7000 / 2048 = 3, printed as "written 30%". The 10LL keeps the product in
        // 64 bits, and Maximum must not be zero.
        const int decile = static_cast<int>(10LL * e.Position / e.Maximum);
        if (decile > Decile[e.Port]) {
          Decile[e.Port] = decile;
          Line(e.Port, "written " + std::to_string(decile * 10) + "%");
        }
        break;
      }
      case TLaneEvent::Info:
        Line(e.Port, "INFO: " + e.Text);
        break;
      case TLaneEvent::Plugged:
        Line(e.Port, "plugged in");
        break;
      case TLaneEvent::Unplugged:
        Line(e.Port, "unplugged");
        break;
      case TLaneEvent::Finished: {
        // A Finished event must carry its result, as the pointer is followed without a test.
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
    // Expects the caller to hold Mutex, which this method does not take itself. An empty text
    // prints nothing, because getline finds no line in it.
    std::istringstream in(text);
    std::string part;
    while (std::getline(in, part)) {
      if (!part.empty() && part.back() == '\r') part.pop_back();
      Out << "[" << port << "] " << part << "\n";
    }
  }

  std::mutex Mutex;
  std::ostream& Out;
  // The last tenth printed for each port, kept by port name because lanes report their progress
  // interleaved.
  std::map<std::string, int> Decile;
};

namespace {

// Two passes: the first finds the widest port and serial, the second prints. The starting widths 4
// and 6 are the lengths of the headings "port" and "serial", so the padding below cannot go below
// zero, not even for the "---" of a missing serial.
void PrintSummary(std::ostream& out, const std::vector<TLaneResult>& results) {
  std::size_t portWidth = 4, serialWidth = 6;
  for (const TLaneResult& r : results) {
    portWidth = std::max(portWidth, r.Port.size());
    serialWidth = std::max(serialWidth, r.Serial().size());
  }
  // Port and serial are followed by at least two blanks. The verdict column is 9 wide: "verdict"
  // has 7 letters and gets 2 blanks. The min keeps one blank after a longer word, where the
  // unsigned subtraction would otherwise wrap round.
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
  // A job of one kind whose result is missing falls through to the general form below, where the
  // absent report becomes null.
  if (r.Job == TJob::Test && r.Test) return TestReport(*r.Test);
  if (r.Job == TJob::Update && r.Update) return UpdateReport(*r.Update);
  ordered_json j;
  j["port"] = r.Port;
  j["job"] = JobName(r.Job);
  j["verdict"] = LaneVerdictName(r.Verdict());
  // A default-constructed ordered_json is null, so both keys are present whether or not that run
  // took place.
  j["update"] = r.Update ? UpdateReport(*r.Update) : ordered_json();
  j["test"] = r.Test ? TestReport(*r.Test) : ordered_json();
  return j;
}

// Into the store, run by run, as a single port's run would be; a failure is one line on standard
// error and changes nothing else.
void RecordLane(const std::optional<std::string>& db, const TLaneResult& r) {
  // The update goes first, the order in which a job of both runs them. A result that is not there
  // is not recorded.
  if (r.Update) cli::RecordRun(db, *r.Update);
  if (r.Test) cli::RecordRun(db, *r.Test);
}

// Returns false only when the file could not be written, which RunLanesOf turns into exit status
// 2.
bool WriteJson(const std::string& target, const ordered_json& report) {
  const std::string text = report.dump(2) + "\n";
  if (target == "-") {
    std::cout << text << std::flush;
    return true;
  }
  std::ofstream f(target, std::ios::binary | std::ios::trunc);
  f << text;
  // Closing before the test matters: buffered text may reach the disk only here, so an error such
  // as a full disk would otherwise be missed.
  f.close();
  if (!f) {
    std::cerr << "kivprog: cannot write the report to " << target << "\n";
    return false;
  }
  return true;
}

// Collects the ports, builds the simulated devices, runs all lanes to their end, then prints the
// table and writes the report. Usage errors return before any lane is started.
int RunLanesOf(const TLanesOptions& o) {
  std::vector<std::string> ports = o.Ports;
  if (o.All) {
    auto listed = EnumeratePorts();
    if (listed) {
      SortPortList(*listed);
      // Listed ports come after those named with --port, and one already named in the same
      // spelling is not added again. When the listing fails, the run goes on with the named ports.
      for (const std::string& p : *listed)
        if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
    }
  }
  // Checked before the simulated names are added, so it compares real ports only. Two lanes on one
  // port would compete for the same line. The message depends on whether the two spellings are
  // equal.
  if (auto same = FindSamePort(ports))
    return UsageError(same->first == same->second
                          ? "port " + same->first + " is given twice"
                          : same->first + " and " + same->second + " are the same port");

  // Each simulated programmer is a device of its own, named after its place on the command line.
  std::map<std::string, std::unique_ptr<sim::TProgrammer>> devices;
  for (std::size_t i = 0; i < o.Simulate.size(); ++i) {
    sim::TConfig config;
    // Simulated programmers of one bench differ in their serial numbers, as real ones do.
    config.Serial = "KP-" + std::to_string(100101 + i);
    if (auto err = sim::ApplySwitches(config, o.Simulate[i]); !err.empty()) return UsageError(err);
    const std::string name = "simulated-" + std::to_string(i + 1);
    // The map owns the devices while the lines made below work on references to them, so it has to
    // live until RunLanes has returned.
    devices[name] = std::make_unique<sim::TProgrammer>(config);
    ports.push_back(name);
  }
  if (ports.empty()) {
    std::cerr << "kivprog: no serial port to run on\n";
    return 2;
  }

  TLaneEnv env;
  env.MakeClock = [] { return std::make_unique<TRealClock>(); };
  // A port found among the simulated devices gets a line to its own device, any other a system
  // serial line. find is used because operator[] would insert an empty entry for each real port.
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
  // The printer has released its own lock before recording begins, so a slow store holds up other
  // lanes that are ending but not the printing of their events.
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
    // Set before the file is written, so it tells the outcome of the lanes; a failure to write
    // shows only in the program's own exit status.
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

// What ParseStation gathers for RunStation. An empty Watch means that --watch was not given, as an
// empty value is refused.
struct TStationOptions {
  TStationSetup Setup;
  std::string Watch;
  std::optional<std::string> Json;
  std::optional<std::string> Db;
};

// Returns nothing when the station may start, 0 after --help and 64 after bad usage. Words are
// handled left to right, so an error ahead of --help is what gets reported.
std::optional<int> ParseStation(const std::vector<std::string>& args, TStationOptions& o) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == "-h" || a == "--help") {
      std::cout << StationUsage;
      return 0;
    } else if (a == "--job") {
      auto v = value();
      // A missing value and an unknown job both end up as an empty optional and share one message.
      auto job = v ? ParseJob(*v) : std::nullopt;
      if (!job) return UsageError("--job takes test, update or update+test", StationUsage);
      o.Setup.Job = *job;
    } else if (a == "--power") {
      auto v = value();
      if (!v || (*v != "3.3" && *v != "5"))
        return UsageError("--power takes 3.3 or 5", StationUsage);
      o.Setup.PowerIndex = *v == "5" ? 1 : 0;
    } else if (a == "--force") {
      o.Setup.Force = true;
    } else if (a == "--watch") {
      auto v = value();
      if (!v || v->empty()) return UsageError("--watch needs a folder or a pattern", StationUsage);
      o.Watch = *v;
    } else if (a == "--json") {
      if (!(o.Json = value())) return UsageError("--json needs a file name", StationUsage);
    } else if (a == "--db") {
      if (!(o.Db = value())) return UsageError("--db needs a file name or URI", StationUsage);
    } else {
      return UsageError("unknown option " + a, StationUsage);
    }
  }
  return std::nullopt;
}

// Prints the totals, then a table by serial number if there is any entry. Runs without a serial
// number appear under "---".
void PrintStationSummary(std::ostream& out, const TStationSummary& s) {
  out << "\nruns " << s.All.Runs << ", passed " << s.All.Passed << ", failed " << s.All.Failed
      << ", errors " << s.All.Errors << "\n";
  if (s.BySerial.empty()) return;
  std::size_t width = 6;
  for (const auto& [serial, counts] : s.BySerial)
    width = std::max(width, serial.size());
  // Pads a count to 8 columns, matching the headings: 12 gets 6 blanks. A number of 8 digits or
  // more still gets one blank.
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

// Runs until an interrupt and returns 0 whatever the verdicts were; only a JSON file that cannot
// be opened gives 2.
int RunStation(const TStationOptions& o) {
  const TWatchPlace place = ParseWatch(o.Watch);
  std::ofstream json;
  if (o.Json) {
    // Opened before the station starts, so a bad path is reported before any programmer is
    // touched. Append mode keeps the lines of earlier sessions.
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
    // dump without an indent keeps a report on one line, and the flush after each run leaves
    // finished runs in the file even if the program ends abruptly.
    if (json.is_open()) json << LaneReport(r).dump() << "\n" << std::flush;
    RecordLane(o.Db, r);
  };
  TStation station(
      o.Setup, env, [&](const TLaneEvent& e) { printer(e); }, record);
  std::cerr << "kivprog: " << JobName(o.Setup.Job) << " on every programmer plugged in at "
            << (place.Dir.empty() ? std::string("the serial ports") : place.Dir)
            << (place.Pattern == "*" ? "" : " (" + place.Pattern + ")") << "; Ctrl-C ends\n";
  station.Start(MakeSystemPortWatcher(
      place, [](const std::string& text) { std::cerr << "kivprog: " + text + "\n"; }));
  // The first interrupt ends the station: the runs under way stop at their next point.
  while (!cli::StopRequested())
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (const int running = station.Running())
    std::cerr << "kivprog: waiting for " << running << " run" << (running == 1 ? "" : "s")
              << " under way\n";
  // Stop comes before Summary, so the totals are read after the runs under way have been told to
  // end.
  station.Stop();
  PrintStationSummary(std::cout, station.Summary());
  return 0;
}

}  // namespace

// Chooses between this command and the single run by counting words, without checking them. Two
// --port words give true; one --port with one --simulate counts 1 and 1 and gives false.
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

// Needs at least the command word in args. Signals are caught only after parsing has succeeded, so
// help and usage errors are answered before any handler is installed.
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
