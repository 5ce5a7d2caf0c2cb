// Kiv_Station: the station window. Every programmer plugged in gets a tile and a run.

#include <QApplication>
#include <QLineEdit>
#include <QMetaObject>
#include <QTimer>
#include <atomic>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "CarriedImage.h"
#include "Device.h"
#include "EndSignals.h"
#include "IniFile.h"
#include "MakePipeline.h"
#include "Options.h"
#include "Panel.h"
#include "PanelServer.h"
#include "Record.h"
#include "SimLine.h"
#include "StationFleet.h"
#include "StationLink.h"
#include "StationWindow.h"
#include "Switches.h"

using namespace kiv;
using namespace kiv::station;

namespace {

// The station's panel in a browser, when the settings ask for one ([STATION] Panel = HOST:PORT,
// PanelPublic = 1 for an address other machines reach, PanelToken for the controls): its board
// is fed with the same lane events as the window's tiles, and what its controls ask is done on
// the window's thread, as a click would. Its day's figures start where the window's do (today's
// runs in the store), and each board counts the verdicts it shows from there.
struct TStationPanel {
  std::unique_ptr<TCountSource> Counts;
  std::unique_ptr<TPanelFeed> Feed;
  std::unique_ptr<TPanelServer> Server;
  TMetricsAddress At;
  std::string Token;

  // nullopt: no panel asked for; otherwise "" or why there is none.
  // today: the window's figures, before it showed a run.
  std::optional<std::string> Read(const std::string& settingsFile, const TCountSource& today) {
    const TIniFile ini(settingsFile);
    const std::string asked(Trim(ini.ReadString(TStationSettings::Section, "Panel", "")));
    if (asked.empty()) return std::nullopt;
    const auto at = ParseMetricsAddress(asked);
    if (!at) return "[STATION] Panel takes HOST:PORT, :PORT or PORT, not " + asked;
    if (!IsLoopbackHost(at->Host) &&
        ini.ReadInteger(TStationSettings::Section, "PanelPublic", 0) != 1)
      return "[STATION] Panel " + asked +
             " is reached from other machines; say so with [STATION] PanelPublic=1";
    At = *at;
    Token = std::string(Trim(ini.ReadString(TStationSettings::Section, "PanelToken", "")));
    TStationSettings settings;
    settings.Load(ini);
    TPanelStation info;
    info.Name = settings.Identity.Station;
    info.Job = JobName(settings.Job);
    info.Operator = settings.Identity.Operator;
    info.Order = settings.Identity.Order;
    info.Instruction = settings.Instruction;
    info.ErrorInstruction = settings.ErrorInstruction;
    info.Language = settings.Language;
    Counts = today.Copy();
    Feed = std::make_unique<TPanelFeed>(*Counts, settings.Slots, info);
    return "";
  }

  // Starts the server; "" or why it could not.
  // central: where the controls done are put on the record (null: nowhere), for this station.
  std::string Serve(TStationWindow& window, const std::function<std::int64_t()>& backlog,
                    const TMetrics& metrics, TCentralLink* central, const std::string& station) {
    TPanelServer::TSetup serve;
    serve.Address = At;
    const bool madeToken = Token.empty();
    if (madeToken) Token = NewToken();
    serve.Token = Token;
    serve.Control = [this, &window, central, station](const TPanelControl& c) -> std::string {
      std::optional<std::string> port;
      if (c.Action == TPanelControl::Retest && !(port = Feed->PortAt(c.Slot)))
        return "no programmer is plugged into that slot";
      QMetaObject::invokeMethod(
          &window,
          [&window, c, port, central, station] {
            switch (c.Action) {
              case TPanelControl::Operator:
              case TPanelControl::Order: {
                QLineEdit* field =
                    c.Action == TPanelControl::Operator ? window.edOperator : window.edOrder;
                field->setText(QString::fromStdString(c.Value));
                emit field->editingFinished();
                break;
              }
              // Asked for what already is: nothing done, nothing said.
              case TPanelControl::StartWatching:
                if (window.Watching()) return;
                window.StartWatching();
                break;
              case TPanelControl::StopWatching:
                if (!window.Watching()) return;
                window.StopWatching();
                break;
              case TPanelControl::Retest:
                window.Station().Retest(*port);
                break;
            }
            const std::string said = PanelControlDone(c, port.value_or(""));
            std::cerr << "Kiv_Station: panel: " << said << " (from " << c.From << ")\n"
                      << std::flush;
            // On the record where there is a central store: which control, from where.
            if (central)
              central->Audit({.Kind = results::TAuditKind::Control,
                              .Station = station,
                              .Detail = "panel: " + said + " (from " + c.From + ")"});
          },
          Qt::QueuedConnection);
      return {};
    };
    if (backlog) serve.Backlog = [backlog]() -> std::optional<std::int64_t> { return backlog(); };
    serve.Metrics = [&metrics] { return metrics.Text(); };
    try {
      Server = std::make_unique<TPanelServer>(*Feed, std::move(serve));
    } catch (const EMetricsServer& e) {
      return e.what();
    }
    std::cerr << "Kiv_Station: panel at http://" << Server->Address().Text() << "/\n";
    if (!IsLoopbackHost(Server->Address().Host))
      std::cerr << "Kiv_Station: warning: the panel is open to every machine that reaches "
                << Server->Address().Text() << ": all of them see the station\n";
    if (madeToken)
      std::cerr << "Kiv_Station: the panel's controls take the token " << Token
                << " ([STATION] PanelToken keeps one)\n";
    std::cerr << std::flush;
    // What the window's own fields and buttons changed reaches the panel too.
    auto* poll = new QTimer(&window);
    QObject::connect(poll, &QTimer::timeout, &window, [this, &window] {
      Feed->ChangeStation([&](TPanelStation& s) {
        s.Watching = window.Watching();
        s.Job = JobName(window.Settings.Job);
        s.Operator = window.Settings.Identity.Operator;
        s.Order = window.Settings.Identity.Order;
      });
    });
    poll->start(250);
    return {};
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Read before Qt looks for a display: help, version and a wrong option need none. Qt's own
  // options are skipped here and taken by Qt below.
  const auto parsed = options::ParseStationOptions({argv + 1, argv + argc}, std::cout, std::cerr,
                                                   sim::SwitchHelp());
  if (const auto* done = std::get_if<options::TExit>(&parsed)) return done->Status;
  const options::TWindowOptions& given = std::get<options::TWindowOptions>(parsed);

  TStationWindow::TOptions setup;
  setup.Watch = given.Watch;
  setup.Match = given.Match;
  // Each stand-in is a programmer of its own, with a serial number of its own.
  std::map<std::string, std::unique_ptr<sim::TProgrammer>> devices;
  for (const std::string& switches : given.Simulate) {
    sim::TConfig config;
    config.Serial = "KP-" + std::to_string(100101 + devices.size());
    if (auto err = sim::ApplySwitches(config, switches); !err.empty())
      return options::UsageError(options::Cmd::StationWindow, err);
    const std::string port = "Simulator " + std::to_string(devices.size() + 1);
    devices[port] = std::make_unique<sim::TProgrammer>(config);
    setup.Simulated.push_back(port);
  }

  // The keys it trusts, its group and the bundle it runs, checked before the window opens: a
  // trust file that cannot be used is bad usage; a bundle refused is said, and the station runs
  // what it ran.
  std::vector<std::string> fleetLines;
  auto fleet = fleet::StartFleet({WorkbenchSettingsFile(), given.Trust, given.Group}, given.Bundle,
                                 false, [&](const std::string& line) {
                                   std::cerr << "Kiv_Station: " << line << "\n" << std::flush;
                                   fleetLines.push_back(line);
                                 });
  if (const auto* why = std::get_if<fleet::TWhy>(&fleet))
    return options::UsageError(options::Cmd::StationWindow, why->Text);
  const fleet::TFleetStart& started = std::get<fleet::TFleetStart>(fleet);
  setup.Bundle = started.Running();
  if (setup.Bundle)
    fleetLines.push_back(
        "running bundle " +
        results::BundleNameAndVersion(setup.Bundle->Id().Name, setup.Bundle->Id().Version));
  QApplication app(argc, argv);
  CatchEndSignals();
  setup.Env.MakeClock = [] { return std::make_unique<TRealClock>(); };
  setup.Env.MakeLine = [&](const std::string& port, TClock& clock) -> std::unique_ptr<TSerialLine> {
    auto d = devices.find(port);
    if (d != devices.end()) return std::make_unique<sim::TSimLine>(*d->second, clock);
    return MakeSystemSerialLine();
  };
  setup.Env.ImageSource = CarriedImageBytes;
  setup.Env.Simulated = [&](const std::string& port) { return devices.count(port) != 0; };

  // The workbench's own settings file, so an installed pair shares one file in the user's
  // configuration folder, and the one pipeline: every run into the store the workbench and
  // kivprog record in, on the keeper's own thread; a run that could not be kept shows under the
  // top bar.
  setup.SettingsFile = WorkbenchSettingsFile();
  std::atomic<TStationWindow*> shown{nullptr};
  TPipelineSetup made;
  made.SettingsFile = setup.SettingsFile;
  made.Say = [&shown](const std::string& line) {
    if (TStationWindow* w = shown.load()) emit w->RecordFailed(QString::fromStdString(line));
  };
  const std::unique_ptr<TJobPipeline> pipeline = MakeJobPipeline(std::move(made));
  // A store that cannot be used at all is found before any programmer is touched: the window
  // says why and does not watch, and the program ends as for bad usage.
  if (const auto why = pipeline->Check()) {
    std::cerr << "Kiv_Station: " << *why << "\n" << std::flush;
    setup.Unusable = *why;
  } else if (const auto bundleWhy = BundleRecordProblem(setup.Bundle.get(), *pipeline)) {
    std::cerr << "Kiv_Station: " << *bundleWhy << "\n" << std::flush;
    setup.Unusable = *bundleWhy;
  }
  setup.Env.Keep = pipeline->Keeping();
  // Today's figures from the same store, so that a restart does not reset them.
  std::optional<std::string> countsProblem;
  const std::unique_ptr<TCountSource> counts =
      TodayCounts(*pipeline, setup.SettingsFile, &countsProblem);
  setup.Counts = counts.get();
  if (results::TRunKeeper* keeper = pipeline->Keeper())
    setup.Backlog = [keeper] { return keeper->Backlog().value_or(0); };
  // The station's figures, for its metrics page (on the panel) and its heartbeats.
  TMetrics metrics;
  if (results::TRunKeeper* keeper = pipeline->Keeper())
    metrics.SetBacklogSource([keeper] { return keeper->Backlog(); });
  if (setup.Bundle) metrics.SetBundle(setup.Bundle->Id().Name, setup.Bundle->Id().Version);
  TStationPanel panel;
  const std::optional<std::string> panelProblem = panel.Read(setup.SettingsFile, *counts);
  const auto bundleText = [](const fleet::TVerifiedBundle& bundle) {
    return results::BundleNameAndVersion(bundle.Id().Name, bundle.Id().Version);
  };
  if (panel.Feed && setup.Bundle)
    panel.Feed->ChangeStation([&](TPanelStation& s) { s.Bundle = bundleText(*setup.Bundle); });
  setup.Observe = [&metrics, feed = panel.Feed.get()](const TLaneEvent& e) {
    metrics.LaneEvent(e);
    if (feed) feed->LaneEvent(e);
  };
  TStationWindow window(setup);
  shown = &window;
  // The link to a central store: the beats from the first moment, the audit rows and, for a
  // station of a group with trusted keys, the bundles released to it, which the window runs from
  // the next job on.
  const std::string& named = pipeline->Identity().Station;
  const std::string stationName = named.empty() ? results::HostName() : named;
  TStationLinkSetup link{.Station = stationName,
                         .Group = started.Fleet.Group,
                         .SettingsFile = setup.SettingsFile,
                         .Gate = started.Gate.get(),
                         .Metrics = &metrics,
                         .StartedMs = NowUtcMs(),
                         .Say = [&shown](const std::string& line) {
                           std::cerr << "Kiv_Station: " << line << "\n" << std::flush;
                           if (TStationWindow* w = shown.load())
                             emit w->FleetSaid(QString::fromStdString(line));
                         }};
  link.Apply = [&window, feed = panel.Feed.get(),
                bundleText](const std::shared_ptr<const fleet::TVerifiedBundle>& bundle) {
    if (feed) feed->ChangeStation([&](TPanelStation& s) { s.Bundle = bundleText(*bundle); });
    QMetaObject::invokeMethod(
        &window, [&window, bundle] { window.RunUnder(bundle); }, Qt::QueuedConnection);
  };
  std::unique_ptr<TCentralLink> central = LinkStation(*pipeline, std::move(link));
  std::string panelWhy = panelProblem.value_or("");
  if (panel.Feed)
    panelWhy = panel.Serve(window, setup.Backlog, metrics, central.get(), stationName);
  if (!panelWhy.empty()) {
    std::cerr << "Kiv_Station: " << panelWhy << "\n" << std::flush;
    window.Note(QString::fromStdString("No panel: " + panelWhy));
  }
  if (countsProblem) window.Note(QString::fromStdString(*countsProblem));
  for (const std::string& line : fleetLines)
    window.Note(QString::fromStdString(line));
  CloseOnEndSignals(window);
  if (given.Fullscreen)
    window.FullScreen(true);
  else
    window.show();
  if (given.Start && !window.Watching()) window.StartWatching();
  int exit = app.exec();
  if (!setup.Unusable.empty()) exit = Exit::Usage;
  // The runs under way end first, then what they handed over is kept, then the window goes.
  // The panel first: no control reaches a station that stopped; then the link: no bundle
  // reaches a window that went.
  panel.Server.reset();
  central.reset();
  window.Station().Stop();
  pipeline->Close(false);
  shown = nullptr;
  return exit;
}
