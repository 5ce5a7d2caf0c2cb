// Kiv_Station: the station window. Every programmer plugged in gets a tile and a run.

#include <QApplication>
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
#include "Options.h"
#include "ProgramFolder.h"
#include "Recorder.h"
#include "SimLine.h"
#include "StationWindow.h"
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

  QApplication app(argc, argv);
  CatchEndSignals();
  setup.Env.MakeClock = [] { return std::make_unique<TRealClock>(); };
  setup.Env.MakeLine = [&](const std::string& port, TClock& clock) -> std::unique_ptr<TSerialLine> {
    auto d = devices.find(port);
    if (d != devices.end()) return std::make_unique<sim::TSimLine>(*d->second, clock);
    return MakeSystemSerialLine();
  };
  setup.Env.ImageSource = CarriedImageBytes;

  // The workbench's own settings file: the rule it follows, as if this were the workbench beside
  // it, so an installed pair shares one file in the user's configuration folder.
  setup.SettingsFile =
      SettingsFilePath((QCoreApplication::applicationDirPath() + "/Kiv_Tool_").toStdString());
  // Every run into the store the workbench and kivprog record in, as the settings file names it.
  results::TRecorder recorder(results::Location(TIniFile(setup.SettingsFile)));
  setup.Record = [&recorder](const TLaneResult& r) -> std::optional<std::string> {
    std::optional<std::string> failure;
    if (r.Update) failure = recorder.Record(*r.Update);
    if (r.Test && !failure) failure = recorder.Record(*r.Test);
    return failure;
  };
  TStationWindow window(setup);
  CloseOnEndSignals(window);
  window.show();
  if (given.Start && !window.Watching()) window.StartWatching();
  return app.exec();
}
