// Kiv_Station: the station window. Every programmer plugged in gets a tile and a run.

#include <QApplication>
#include <QTimer>
#include <csignal>
#include <map>
#include <memory>

#include "CarriedImage.h"
#include "Device.h"
#include "IniFile.h"
#include "ProgramFolder.h"
#include "Recorder.h"
#include "SimLine.h"
#include "StationWindow.h"

using namespace kiv;
using namespace kiv::station;

namespace {

volatile std::sig_atomic_t EndRequested = 0;

const char* const Usage =
    "usage: Kiv_Station [--watch DIR|PATTERN] [--start] [--simulate[=SWITCH,...] ...]\n"
    "  --watch ...       where programmers appear (kept in the settings)\n"
    "  --start           start watching at once\n"
    "  --simulate[=...]  one built-in stand-in per --simulate, plugged in while watching\n";

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  TStationWindow::TOptions options;
  std::map<std::string, std::unique_ptr<sim::TProgrammer>> devices;
  bool start = false;
  const QStringList args = QApplication::arguments().mid(1);
  for (int i = 0; i < args.size(); ++i) {
    const std::string a = args[i].toStdString();
    if (a == "--start") {
      start = true;
    } else if (a == "--watch" && i + 1 < args.size()) {
      options.Watch = args[++i].toStdString();
    } else if (a == "--simulate" || a.rfind("--simulate=", 0) == 0) {
      sim::TConfig config;
      config.Serial = "KP-" + std::to_string(100101 + devices.size());
      if (auto err = sim::ApplySwitches(config, a.size() > 10 ? a.substr(11) : ""); !err.empty()) {
        std::fprintf(stderr, "Kiv_Station: %s\n%s", err.c_str(), Usage);
        return 64;
      }
      const std::string port = "Simulator " + std::to_string(devices.size() + 1);
      devices[port] = std::make_unique<sim::TProgrammer>(config);
      options.Simulated.push_back(port);
    } else {
      std::fprintf(stderr, "Kiv_Station: unknown argument %s\n%s", a.c_str(), Usage);
      return 64;
    }
  }
  options.Env.MakeClock = [] { return std::make_unique<TRealClock>(); };
  options.Env.MakeLine = [&](const std::string& port,
                             TClock& clock) -> std::unique_ptr<TSerialLine> {
    auto d = devices.find(port);
    if (d != devices.end()) return std::make_unique<sim::TSimLine>(*d->second, clock);
    return MakeSystemSerialLine();
  };
  options.Env.ImageSource = CarriedImageBytes;

  // The workbench's own settings file: the rule it follows, as if this were the workbench beside
  // it, so an installed pair shares one file in the user's configuration folder.
  options.SettingsFile =
      SettingsFilePath((QCoreApplication::applicationDirPath() + "/Kiv_Tool_").toStdString());
  // Every run into the store the workbench and kivprog record in, as the settings file names it.
  results::TRecorder recorder(results::Location(TIniFile(options.SettingsFile)));
  options.Record = [&recorder](const TLaneResult& r) -> std::optional<std::string> {
    std::optional<std::string> failure;
    if (r.Update) failure = recorder.Record(*r.Update);
    if (r.Test && !failure) failure = recorder.Record(*r.Test);
    return failure;
  };
  TStationWindow window(options);
  // A logout or kill ends the window like its close box, so the settings are kept. The handler
  // may only set a flag; the window looks at it five times a second.
  for (int sig : {SIGINT, SIGTERM})
    std::signal(sig, [](int) { EndRequested = 1; });
  QTimer endCheck;
  QObject::connect(&endCheck, &QTimer::timeout, &window, [&window] {
    if (EndRequested) window.close();
  });
  endCheck.start(200);
  window.show();
  if (start && !window.Watching()) window.StartWatching();
  return app.exec();
}
