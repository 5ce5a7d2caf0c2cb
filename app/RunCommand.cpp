#include "RunCommand.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "Board.h"
#include "CarriedImage.h"
#include "Console.h"
#include "DebugText.h"
#include "Device.h"
#include "Format.h"
#include "HistoryCommand.h"
#include "ImageFile.h"
#include "IniFile.h"
#include "LimitsFile.h"
#include "MakePipeline.h"
#include "Metrics.h"
#include "MetricsServer.h"
#include "Panel.h"
#include "PanelServer.h"
#include "PortChoice.h"
#include "PortList.h"
#include "PortWatcher.h"
#include "RemoteSlots.h"
#include "RunLines.h"
#include "Signals.h"
#include "SimLine.h"
#include "Sinks.h"
#include "Station.h"
#include "StationFleet.h"
#include "StationLink.h"
#include "StrNatComp.h"
#include "Terminal.h"
#include "UnderBundle.h"

namespace kiv::cli {

using namespace station;

namespace {

// With a report on standard output, the running lines go to standard error.
std::ostream& RunningLines(const options::TRunCommand& o) {
  return o.Json && *o.Json == "-" ? std::cerr : std::cout;
}

bool GoesToTerminal(std::ostream& out) {
  return IsTerminal(&out == &std::cerr ? stderr : stdout);
}

// The raw exchange in the debug log's dump rows, so a technician can read it byte by byte.
void TraceFrame(bool sent, const std::uint8_t* data, std::size_t count) {
  std::cerr << (sent ? "sent " : "received ") << count << " bytes\n";
  for (const auto& row : BuffLines(data, count, static_cast<int>(count)))
    std::cerr << row << "\n";
}

// Kept where the options or the settings say, by the one pipeline every program builds.
std::unique_ptr<TJobPipeline> PipelineOf(const options::TRunCommand& o) {
  TPipelineSetup setup;
  setup.Db = o.Db;
  setup.RequireRecord = o.RequireRecord;
  setup.Identity = {o.StationName.value_or(""), o.Operator.value_or(""), o.Order.value_or("")};
  setup.Say = [](const std::string& line) {
    std::cerr << "kivprog: " << line << "\n" << std::flush;
  };
  setup.EndWaiting = StopRequested;
  return MakeJobPipeline(std::move(setup));
}

// What every command of runs shares: the lanes' environment, the stand-ins, the console and the
// pipeline.
struct TFrontEnd {
  explicit TFrontEnd(const options::TRunCommand& o)
      : Command(o),
        Out(RunningLines(o)),
        Several(o.Lanes() || o.Command == options::Cmd::Station),
        Console(Out, std::cerr, Several, GoesToTerminal(Out)) {
    Env.MakeClock = [] { return std::make_unique<TRealClock>(); };
    Env.MakeLine = [this](const std::string& port, TClock& clock) -> std::unique_ptr<TSerialLine> {
      auto device = Devices.find(port);
      if (device != Devices.end()) return std::make_unique<sim::TSimLine>(*device->second, clock);
      return MakeSystemSerialLine();
    };
    Env.Simulated = [this](const std::string& port) { return Devices.count(port) != 0; };
    Env.ImageSource = CarriedImageBytes;
    Env.StopRequested = StopRequested;
    Env.EndNow = EndNowRequested;
    if (o.Trace) Env.Trace = TraceFrame;
  }

  // The stand-ins of --simulate, each a programmer of its own: one alone is "simulated", several
  // are numbered after their place on the command line and differ in their serial numbers, as
  // real ones do. Returns a usage error's text, or "".
  std::string AddStandIns(std::vector<std::string>& ports) {
    const auto& switches = Command.Simulate;
    for (std::size_t i = 0; i < switches.size(); ++i) {
      sim::TConfig config;
      if (switches.size() > 1) config.Serial = "KP-" + std::to_string(100101 + i);
      if (auto err = sim::ApplySwitches(config, switches[i]); !err.empty()) return err;
      const std::string name =
          switches.size() > 1 ? "simulated-" + std::to_string(i + 1) : std::string("simulated");
      Devices[name] = std::make_unique<sim::TProgrammer>(config);
      ports.push_back(name);
    }
    return {};
  }

  // The limits file and the image file the options name, read and checked whole before any port
  // is opened: a file that cannot be used is bad usage, and nothing is sent. False after saying
  // why.
  bool LoadFiles() {
    if (Command.Limits) {
      auto loaded = LoadLimits(*Command.Limits);
      if (const auto* error = std::get_if<TLimitsError>(&loaded)) {
        std::cerr << "kivprog: " << TerminalText(error->Text) << "\n";
        return false;
      }
      Limits = std::get<TLimitTable>(std::move(loaded));
    }
    if (Command.Image) {
      auto loaded = LoadImageFile(*Command.Image, Command.Sha256.value_or(""));
      if (const auto* why = std::get_if<std::string>(&loaded)) {
        std::cerr << "kivprog: " << TerminalText(*why) << "; nothing is written\n";
        return false;
      }
      Env.ImageSource = [bytes = std::get<std::vector<std::uint8_t>>(std::move(loaded))] {
        return bytes;
      };
    }
    return true;
  }

  // The fleet's side: the keys trusted, the group, and the bundle run under (--bundle; the
  // station also the one it kept), checked whole before any port is opened. False after saying
  // why: bad usage, nothing is sent.
  bool LoadBundle() {
    const auto say = [](const std::string& line) {
      std::cerr << "kivprog: " << TerminalText(line) << "\n" << std::flush;
    };
    const bool station = Command.Command == options::Cmd::Station;
    auto started = fleet::StartFleet(
        {WorkbenchSettingsFile(), Command.Trust, station ? Command.Group : std::nullopt},
        Command.Bundle, !station, say);
    if (const auto* why = std::get_if<fleet::TWhy>(&started)) {
      say(why->Text);
      return false;
    }
    Fleet = std::get<fleet::TFleetStart>(std::move(started));
    if (station || Command.Bundle) Bundle = Fleet.Running();
    if (!Bundle) return true;
    const TBundleId id = Bundle->Id();
    say("running bundle " + id.Name + " version " + std::to_string(id.Version) + " (sha256 " +
        id.Sha256.substr(0, 12) + "..., signed by key " + fleet::KeyIdText(Bundle->SignedBy) + ")");
    // What the bundle decides, the options cannot: a kept bundle outranks them too.
    for (const auto& [name, given] : {std::pair{"--limits", Command.Limits.has_value()},
                                      std::pair{"--image", Command.Image.has_value()},
                                      std::pair{"--no-downgrade", Command.NoDowngrade}})
      if (given) say(std::string(name) + " is left out: the bundle decides it");
    return true;
  }

  // The setup of a lane or of the station under the bundle, when there is one.
  template <class TSetup>
  TSetup Under(TSetup setup) const {
    return Bundle ? UnderBundle(std::move(setup), *Bundle) : setup;
  }

  // The pipeline, built once, and the sinks every command takes: the console's closing lines
  // and the JUnit file.
  void MakePipeline() {
    Pipeline = PipelineOf(Command);
    Env.Keep = Pipeline->Keeping();
    Pipeline->Add(std::make_unique<TConsoleSink>(Console));
    if (Command.Junit)
      Pipeline->Add(std::make_unique<TReportSink>(
          "the JUnit report", *Command.Junit,
          [](const std::vector<TLaneResult>& all, int) { return JUnitReport(all); }, std::cerr));
  }

  // Before any programmer is touched: no report file is the store of results (a report written
  // there would destroy every run in it), and every run can go where it is to go.
  bool Ready() {
    const std::string& store = Pipeline->StoreLocation();
    for (const auto& [option, target] : {std::pair{options::name::Json, Command.Json},
                                         std::pair{options::name::Junit, Command.Junit}})
      if (target && IsTheStore(*target, store)) {
        std::cerr << "kivprog: " << option << " " << TerminalText(*target)
                  << " is the store of results itself\n";
        return false;
      }
    if (const auto why = Pipeline->Check()) {
      std::cerr << "kivprog: " << *why << "\n";
      return false;
    }
    if (const auto why = BundleRecordProblem(Bundle.get(), *Pipeline)) {
      std::cerr << "kivprog: " << *why << "\n";
      return false;
    }
    return true;
  }

  // A lane's event to the console and, at the job's end, to the pipeline. After a second
  // interrupt only the keeper's commit of the job is still waited for.
  void JobEvent(const TLaneEvent& e) {
    if (EndNowRequested()) {
      if (e.Kind == TLaneEvent::Finished) Pipeline->WaitKept(*e.Result->Record, LastCommitBound);
      return;
    }
    Console(e);
    if (e.Kind == TLaneEvent::Finished) Pipeline->JobEnded(*e.Result);
  }

  // After a second interrupt every run under way has ended and is kept: nothing else is done.
  static void EndNowIfAsked() {
    if (EndNowRequested()) EndByTheSignal();
  }

  // After the reports: the keeper finishes, not waiting on a server after a signal.
  void Finish() { Pipeline->Close(StopRequested()); }

  // The console is the pipeline's own and lives beside the sinks; this hands it the jobs' ends.
  class TConsoleSink final : public TSink {
   public:
    explicit TConsoleSink(TConsole& console) : Console(console) {}
    std::string Name() const override { return Console.Name(); }
    void JobEnded(const TLaneResult& r) override { Console.JobEnded(r); }
    bool Finish(const std::vector<TLaneResult>& all, int exit) override {
      return Console.Finish(all, exit);
    }

   private:
    TConsole& Console;
  };

  const options::TRunCommand& Command;
  std::ostream& Out;
  const bool Several;
  TConsole Console;
  TLaneEnv Env;
  std::map<std::string, std::unique_ptr<sim::TProgrammer>> Devices;
  std::unique_ptr<TJobPipeline> Pipeline;
  TLimitTable Limits = BuiltInLimits();
  fleet::TFleetStart Fleet;
  std::shared_ptr<const fleet::TVerifiedBundle> Bundle;  // null: no bundle is run under
};

}  // namespace

int RunJobs(const options::TRunCommand& o) {
  const TJob job = o.Job;
  TFrontEnd p(o);
  if (!p.LoadFiles() || !p.LoadBundle()) return Exit::Usage;
  std::vector<std::string> ports = o.Ports;
  if (o.All) {
    // Only programmers: a command sent to the PC's own UART could upset a scanner or a printer.
    const auto listed = ProgrammerPorts(o.Match).value_or(std::vector<std::string>{});
    if (listed.empty() && o.Simulate.empty())
      return options::UsageError(
          o.Command, o.Match.empty()
                         ? "--all found no programmer port: no USB serial adapter is plugged in "
                           "('kivprog ports' lists the ports; --match PATTERN takes others)"
                         : "--all found no port that --match takes ('kivprog ports' lists them)");
    for (const std::string& port : listed)
      if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
  }
  if (auto same = FindSamePort(ports))
    return options::UsageError(o.Command,
                               same->first == same->second
                                   ? "port " + same->first + " is given twice"
                                   : same->first + " and " + same->second + " are the same port");
  if (auto err = p.AddStandIns(ports); !err.empty()) return options::UsageError(o.Command, err);
  if (ports.empty()) {
    std::cerr << "kivprog: no serial port to run on\n";
    return Exit::Failed;
  }

  p.MakePipeline();
  if (o.Json)
    p.Pipeline->Add(std::make_unique<TReportSink>(
        "the JSON report", *o.Json,
        [several = p.Several](const std::vector<TLaneResult>& all, int exit) {
          return JsonReport(all, exit, several);
        },
        std::cerr));
  if (!p.Ready()) return Exit::Usage;
  CatchInterrupts();

  const TRunIdentity& identity = p.Pipeline->Identity();
  std::vector<TLaneSetup> setups;
  for (const std::string& port : ports)
    setups.push_back(
        p.Under(TLaneSetup{port, job, o.PowerIndex, o.Force, p.Limits, o.NoDowngrade, identity}));
  std::vector<TLaneResult> results =
      RunLanes(setups, p.Env, [&](const TLaneEvent& e) { p.JobEvent(e); });
  p.EndNowIfAsked();

  // Stopped by a signal: the status says which, as a shell would for a program it ended.
  // A run kept nowhere where it had to be kept is in the jobs' exit status (its record says so).
  int exit = StopExitStatus() != 0 ? StopExitStatus() : WorstExitStatus(results);
  // Without its report the caller cannot know the verdict, whatever it was.
  if (!p.Pipeline->Finish(results, exit)) exit = Exit::ReportLost;
  p.Finish();
  return exit;
}

namespace {

void PrintStationSummary(std::ostream& out, const TStationSummary& s, TLanguage language) {
  out << "\n" << StationSummaryText(s, language) << std::flush;
}

// What the panel's controls asked, handed from the server's thread to the station's main loop,
// which alone starts and stops the watcher.
class TControlQueue {
 public:
  void Post(TPanelControl c) {
    const std::lock_guard lock(Lock);
    if (Waiting.size() < 64) Waiting.push_back(std::move(c));
  }
  std::vector<TPanelControl> Take() {
    const std::lock_guard lock(Lock);
    std::vector<TPanelControl> all(Waiting.begin(), Waiting.end());
    Waiting.clear();
    return all;
  }

 private:
  std::mutex Lock;
  std::deque<TPanelControl> Waiting;
};

}  // namespace

int RunStation(const options::TRunCommand& o) {
  std::optional<TMetricsAddress> metricsAt, panelAt;
  if (o.Metrics && !(metricsAt = ParseMetricsAddress(*o.Metrics)))
    return options::UsageError(options::Cmd::Station,
                               "--metrics takes HOST:PORT, :PORT or PORT, not " + *o.Metrics);
  if (o.Panel && !(panelAt = ParseMetricsAddress(*o.Panel)))
    return options::UsageError(options::Cmd::Station,
                               "--panel takes HOST:PORT, :PORT or PORT, not " + *o.Panel);
  if (panelAt && !IsLoopbackHost(panelAt->Host) && !o.PanelPublic)
    return options::UsageError(
        options::Cmd::Station,
        "--panel " + *o.Panel + " is reached from other machines; say so with --panel-public");
  // The fixed slots, as the station window has them: from --slots, else from the settings.
  TStationSettings settings;
  settings.Load(TIniFile(WorkbenchSettingsFile()));
  if (o.Slots) {
    std::vector<std::string> problems;
    settings.Slots = ReadSlotFile(*o.Slots, problems);
    for (const std::string& problem : problems)
      std::cerr << "kivprog: " << TerminalText(problem) << "\n";
    if (!problems.empty()) return Exit::Usage;
  }
  TFrontEnd p(o);
  if (!p.LoadFiles() || !p.LoadBundle()) return Exit::Usage;
  p.MakePipeline();
  TStationSetup setup = p.Under(
      TStationSetup{o.Job, o.PowerIndex, o.Force, p.Limits, o.NoDowngrade, p.Pipeline->Identity()});
  TWatchPlace place = ParseWatch(o.Watch);
  place.Match = o.Match;
  if (o.Json) p.Pipeline->Add(std::make_unique<TLinesSink>(*o.Json, std::cout, std::cerr));
  // The metrics see every lane's events, as the console does; the server, made after them, stops
  // before they go.
  // Kept whether served or not: the heartbeat reads them too.
  auto metrics = std::make_unique<TMetrics>();
  if (results::TRunKeeper* keeper = p.Pipeline->Keeper())
    metrics->SetBacklogSource([keeper] { return keeper->Backlog(); });
  if (!p.Ready()) return Exit::Usage;
  std::unique_ptr<TMetricsServer> server;
  if (metricsAt) {
    try {
      server =
          std::make_unique<TMetricsServer>(*metricsAt, [m = metrics.get()] { return m->Text(); });
    } catch (const EMetricsServer& e) {
      std::cerr << "kivprog: " << TerminalText(e.what()) << "\n";
      return Exit::Usage;
    }
    std::cerr << "kivprog: metrics at http://" << server->Address().Text() << "/metrics\n";
  }
  // The beats start as the station does; they go before the metrics they read.
  const std::string stationName =
      p.Pipeline->Identity().Station.empty() ? results::HostName() : p.Pipeline->Identity().Station;
  const std::int64_t startedMs = NowUtcMs();
  // The panel's board: the station window's tiles and today's figures, from the same events,
  // the figures from the day's runs in the store on.
  std::unique_ptr<TCountSource> panelCounts;
  std::unique_ptr<TPanelFeed> feed;
  if (panelAt) {
    TPanelStation info;
    info.Name = setup.Identity.Station;
    info.Watching = true;
    info.Job = JobName(setup.Job);
    info.Operator = setup.Identity.Operator;
    info.Order = setup.Identity.Order;
    info.Instruction = settings.Instruction;
    info.ErrorInstruction = settings.ErrorInstruction;
    info.Language = settings.Language;
    if (setup.Bundle)
      info.Bundle = results::BundleNameAndVersion(setup.Bundle->Name, setup.Bundle->Version);
    if (results::TRunKeeper* keeper = p.Pipeline->Keeper()) info.Backlog = keeper->Backlog();
    std::optional<std::string> problem;
    panelCounts = TodayCounts(*p.Pipeline, WorkbenchSettingsFile(), &problem);
    if (problem) std::cerr << "kivprog: " << TerminalText(*problem) << "\n";
    feed = std::make_unique<TPanelFeed>(*panelCounts, settings.Slots, info);
  }
  CatchInterrupts();

  std::vector<TLaneResult> ended;
  TStation station(
      setup, p.Env,
      [&](const TLaneEvent& e) {
        // The figures first: whoever reads the console's line and then scrapes finds them.
        metrics->LaneEvent(e);
        if (feed) feed->LaneEvent(e);
        p.JobEvent(e);
      },
      [&](const TLaneResult& r) { ended.push_back(r); });
  // The link to a central store: the beats, the audit rows and, for a station of a group with
  // trusted keys, the bundles released to it, taken between jobs: the lanes started after one is
  // taken run under it, a run under way keeps the bundle it started under.
  if (p.Bundle) metrics->SetBundle(p.Bundle->Id().Name, p.Bundle->Id().Version);
  const auto say = [](const std::string& line) {
    std::cerr << "kivprog: " << TerminalText(line) << "\n" << std::flush;
  };
  TStationLinkSetup link{.Station = stationName,
                         .Group = p.Fleet.Fleet.Group,
                         .SettingsFile = WorkbenchSettingsFile(),
                         .Gate = p.Fleet.Gate.get(),
                         .Metrics = metrics.get(),
                         .StartedMs = startedMs,
                         .Say = say};
  link.Apply = [&](const std::shared_ptr<const fleet::TVerifiedBundle>& bundle) {
    // The station's setup is changed in place: the panel's controls change it too, from the
    // main loop.
    station.ChangeSetup([&](TStationSetup& s) { s = UnderBundle(s, *bundle); });
    if (feed)
      feed->ChangeStation([&](TPanelStation& s) {
        s.Bundle = results::BundleNameAndVersion(bundle->Id().Name, bundle->Id().Version);
      });
  };
  const std::unique_ptr<TCentralLink> central = LinkStation(*p.Pipeline, std::move(link));
  // Made after the station, so that it stops first: no control reaches a station that went.
  TControlQueue controls;
  std::unique_ptr<TPanelServer> panel;
  if (panelAt) {
    TPanelServer::TSetup serve;
    serve.Address = *panelAt;
    serve.Token = std::string(Trim(
        TIniFile(WorkbenchSettingsFile()).ReadString(TStationSettings::Section, "PanelToken", "")));
    const bool madeToken = serve.Token.empty();
    if (madeToken) serve.Token = NewToken();
    const std::string token = serve.Token;
    serve.Control = [&controls, f = feed.get()](const TPanelControl& c) -> std::string {
      if (c.Action == TPanelControl::Retest && !f->PortAt(c.Slot))
        return "no programmer is plugged into that slot";
      controls.Post(c);
      return {};
    };
    serve.Metrics = [m = metrics.get()] { return m->Text(); };
    if (results::TRunKeeper* keeper = p.Pipeline->Keeper())
      serve.Backlog = [keeper] { return keeper->Backlog(); };
    try {
      panel = std::make_unique<TPanelServer>(*feed, std::move(serve));
    } catch (const EMetricsServer& e) {
      std::cerr << "kivprog: " << TerminalText(e.what()) << "\n";
      return Exit::Usage;
    }
    std::cerr << "kivprog: panel at http://" << panel->Address().Text() << "/\n";
    if (!IsLoopbackHost(panel->Address().Host))
      std::cerr << "kivprog: warning: the panel is open to every machine that reaches "
                << panel->Address().Text() << ": all of them see the station\n";
    if (madeToken)
      std::cerr << "kivprog: the panel's controls take the token " << token
                << " ([STATION] PanelToken keeps one)\n";
  }
  std::cerr << "kivprog: " << JobName(setup.Job) << " on every programmer plugged in at "
            << (place.Dir.empty() ? std::string("the serial ports") : TerminalText(place.Dir))
            << (place.Pattern == "*" ? "" : " (" + TerminalText(place.Pattern) + ")");
  for (const TSlotRule& slot : RemoteSlots(settings.Slots))
    std::cerr << ", at " << TerminalText(slot.Name) << " (" << TerminalText(slot.Pattern) << ")";
  std::cerr << "; Ctrl-C ends\n";
  const TWarn warned = [](const std::string& text) {
    std::cerr << "kivprog: " + TerminalText(text) + "\n" << std::flush;
  };
  // Slots on a serial server are asked beside what the system shows plugged in.
  const auto watch = [&] {
    station.Start(WithRemoteSlots(MakeSystemPortWatcher(place, warned), settings.Slots, warned));
  };
  watch();
  bool watching = true;
  // What the panel asked, done here, where the watcher is started and stopped; each control
  // done is said in the station's log.
  const auto obey = [&](const TPanelControl& c) {
    std::string said;
    switch (c.Action) {
      case TPanelControl::Operator:
      case TPanelControl::Order: {
        // Read back from the change itself: a bundle taken meanwhile replaces the setup too.
        const bool isOperator = c.Action == TPanelControl::Operator;
        const TStationSetup now = station.ChangeSetup([&](TStationSetup& s) {
          (isOperator ? s.Identity.Operator : s.Identity.Order) = c.Value;
        });
        feed->ChangeStation([&](TPanelStation& s) {
          s.Operator = now.Identity.Operator;
          s.Order = now.Identity.Order;
        });
        said = PanelControlDone(c);
        break;
      }
      case TPanelControl::StartWatching:
      case TPanelControl::StopWatching:
        if ((c.Action == TPanelControl::StartWatching) == watching) return;
        watching = !watching;
        if (watching)
          watch();
        else
          station.StopWatching();
        feed->ChangeStation([&](TPanelStation& s) { s.Watching = watching; });
        said = PanelControlDone(c);
        break;
      case TPanelControl::Retest: {
        const auto port = feed->PortAt(c.Slot);
        if (!port) return;
        station.Retest(*port);
        said = PanelControlDone(c, *port);
        break;
      }
    }
    std::cerr << "kivprog: panel: " << said << " (from " << TerminalText(c.From) << ")\n";
    // On the record where there is a central store: which control, from where.
    if (central)
      central->Audit({.Kind = results::TAuditKind::Control,
                      .Station = stationName,
                      .Detail = "panel: " + said + " (from " + c.From + ")"});
  };
  // The first interrupt ends the station: the runs under way stop at their next point.
  while (!StopRequested()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(panel ? 50 : 100));
    for (const TPanelControl& c : controls.Take())
      obey(c);
  }
  if (const int running = station.Running())
    std::cerr << "kivprog: waiting for " << running << " run" << (running == 1 ? "" : "s")
              << " under way\n";
  station.Stop();
  p.EndNowIfAsked();
  PrintStationSummary(p.Out, station.Summary(), StationLanguage(TIniFile(WorkbenchSettingsFile())));
  // Ended by a signal, the station says which, as a shell would for a program it ended.
  int exit = StopExitStatus();
  // A run kept nowhere outweighs the signal that ends every station.
  if (!p.Pipeline->AllKept()) exit = Exit::NotRecorded;
  if (!p.Pipeline->Finish(ended, exit)) exit = Exit::ReportLost;
  p.Finish();
  return exit;
}

}  // namespace kiv::cli
