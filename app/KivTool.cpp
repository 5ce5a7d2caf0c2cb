// The workbench program: one copy per executable path, the four long-lived objects, the event
// loop, and the settings file written when it all ends.
#include <QApplication>
#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Assembly.h"
#include "Clock.h"
#include "Device.h"
#include "EndSignals.h"
#include "IniFile.h"
#include "MakePipeline.h"
#include "Options.h"
#include "PortRouter.h"
#include "ProgramFolder.h"
#include "SerialLine.h"
#include "SimLine.h"
#include "SingleInstance.h"
#include "Switches.h"

namespace {

// The port under which --simulate offers the built-in programmer stand-in.
constexpr const char* SimulatedPort = "Simulator";

}  // namespace

int main(int argc, char* argv[]) {
  // The command line as the program got it: Qt takes its own options out of argv when the
  // application object is built, and the hidden start option counts those too.
  const std::vector<std::string> rawArgs(argv + 1, argv + argc);
  // Read before Qt looks for a display: help, version and a wrong option need none. Qt's own
  // options are skipped here and taken by Qt below.
  const auto parsed =
      kiv::options::ParseToolOptions(rawArgs, std::cout, std::cerr, kiv::sim::SwitchHelp());
  if (const auto* done = std::get_if<kiv::options::TExit>(&parsed)) return done->Status;
  const kiv::options::TToolOptions& options = std::get<kiv::options::TToolOptions>(parsed);
  kiv::sim::TConfig simConfig;
  if (options.Simulate)
    if (const std::string error = kiv::sim::ApplySwitches(simConfig, *options.Simulate);
        !error.empty())
      return kiv::options::UsageError(kiv::options::Cmd::ToolWindow, error);

  QApplication app(argc, argv);
  kiv::CatchEndSignals();

  kiv::TSingleInstance instance(QCoreApplication::applicationFilePath());
  if (!instance.Claim()) return 0;

  kiv::TWindowSetup setup;
  setup.Arguments = rawArgs;
  setup.SettingsFile = kiv::SettingsFilePath(QCoreApplication::applicationFilePath().toStdString());
  // Without hardware: one more port, answered by the stand-in on real time, and chosen when the
  // stored port is not there, so Start Test works at once.
  if (options.Simulate) {
    setup.Ports = [] {
      auto names = kiv::EnumeratePorts().value_or(std::vector<std::string>{});
      names.push_back(SimulatedPort);
      return std::optional(names);
    };
    setup.FallbackPort = SimulatedPort;
  }

  // A port named on the command line is offered even where the list has no device for it (the
  // pseudo-terminal of kivprog-sim), and chosen at the start.
  if (options.Port) {
    setup.Ports = [list = std::move(setup.Ports), port = *options.Port] {
      auto names = list().value_or(std::vector<std::string>{});
      if (std::find(names.begin(), names.end(), port) == names.end()) names.push_back(port);
      return std::optional(names);
    };
    setup.StartPort = *options.Port;
  }

  kiv::TRealClock clock;
  const std::unique_ptr<kiv::TSerialLine> system = kiv::MakeSystemSerialLine();
  // The stand-in exists only when asked for.
  std::optional<kiv::sim::TProgrammer> device;
  std::optional<kiv::sim::TSimLine> simLine;
  if (options.Simulate) simLine.emplace(device.emplace(simConfig), clock);
  kiv::TPortRouter line(*system, simLine ? &*simLine : nullptr, SimulatedPort);

  int exitCode = 0;
  std::optional<kiv::TIniFile> settings;
  {
    kiv::TAssembly assembly(line, clock, std::move(setup));
    kiv::TMain& main = assembly.Main();
    // The one pipeline: every finished run goes into the store of results named in the settings,
    // on the keeper's own thread; a run that could not be kept, or reached only the spool, is
    // shown after the run's status.
    const auto show = [&main](const std::string& line) {
      QMetaObject::invokeMethod(
          &main, [&main, line] { main.ShowRecordFailure(line); }, Qt::QueuedConnection);
    };
    kiv::station::TPipelineSetup made;
    made.SettingsFile = main.Settings().FileName();
    made.Say = show;
    made.SayOnlySpooled = show;
    const std::unique_ptr<kiv::station::TJobPipeline> pipeline =
        kiv::station::MakeJobPipeline(std::move(made));
    // A store that cannot keep a single run is said at the start, not after the first run.
    if (const auto why = pipeline->Check()) {
      std::cerr << "Kiv_Tool_: " << *why << "\n" << std::flush;
      show(*why);
    }
    kiv::station::TWindowRuns runs(*pipeline);
    main.AttachRecorder(runs);
    QObject::connect(&instance, &kiv::TSingleInstance::FrontRequested, &main,
                     &kiv::TMain::BringToFront);
    // Closing the main window ends the program, whatever other window is still open.
    app.setQuitOnLastWindowClosed(false);
    QObject::connect(&main, &kiv::TMain::Closed, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    kiv::CloseOnEndSignals(main);

    // Shown right before the loop runs, so its show step runs once, as the loop starts.
    main.show();
    exitCode = app.exec();
    pipeline->Close(false);
    settings = main.Settings();
  }
  settings->UpdateFile();
  return exitCode;
}
