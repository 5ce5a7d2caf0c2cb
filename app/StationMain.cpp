// Kiv_Station: the station window. Every programmer plugged in gets a tile and a run.

#include <QApplication>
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
#include "MakePipeline.h"
#include "Options.h"
#include "Record.h"
#include "SimLine.h"
#include "Spool.h"
#include "StationFleet.h"
#include "StationWindow.h"
#include "StoreCounts.h"
#include "Switches.h"

using namespace kiv;
using namespace kiv::station;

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
    fleetLines.push_back("running bundle " + setup.Bundle->Id().Name + " version " +
                         std::to_string(setup.Bundle->Id().Version));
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
  made.RequireRecord = setup.Bundle && setup.Bundle->Policies().RequireRecord;
  made.Say = [&shown](const std::string& line) {
    if (TStationWindow* w = shown.load()) emit w->RecordFailed(QString::fromStdString(line));
  };
  const std::unique_ptr<TJobPipeline> pipeline = MakeJobPipeline(std::move(made));
  // A store that cannot be used at all is found before any programmer is touched: the window
  // says why and does not watch, and the program ends as for bad usage.
  if (const auto why = pipeline->Check()) {
    std::cerr << "Kiv_Station: " << *why << "\n" << std::flush;
    setup.Unusable = *why;
  }
  setup.Env.Keep = pipeline->Keeping();
  // Today's figures from the same store, so that a restart does not reset them.
  std::unique_ptr<results::TStoreCounts> counts;
  if (!pipeline->StoreLocation().empty()) {
    // This station's runs: by the name the settings give it, else its host name.
    const std::string& station = pipeline->Identity().Station;
    counts = std::make_unique<results::TStoreCounts>(
        pipeline->StoreLocation(), station.empty() ? results::HostName() : station, NowUtcMs,
        results::SpoolPath(setup.SettingsFile));
    setup.Counts = counts.get();
  }
  if (results::TRunKeeper* keeper = pipeline->Keeper())
    setup.Backlog = [keeper] { return keeper->Backlog().value_or(0); };
  TStationWindow window(setup);
  shown = &window;
  if (counts && counts->Problem()) window.Note(QString::fromStdString(*counts->Problem()));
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
  window.Station().Stop();
  pipeline->Close(false);
  shown = nullptr;
  return exit;
}
