// The workbench program: one copy per executable path, the four long-lived objects, the event
// loop, and the settings file written when it all ends.
#include <QApplication>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Assembly.h"
#include "Clock.h"
#include "Device.h"
#include "IniFile.h"
#include "PortRouter.h"
#include "ProgramFolder.h"
#include "Recorder.h"
#include "SerialLine.h"
#include "SimLine.h"
#include "SingleInstance.h"
#include "ToolOptions.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <csignal>
#endif

namespace {

// The port under which --simulate offers the built-in programmer stand-in.
constexpr const char* SimulatedPort = "Simulator";

// A wrong command line, as the BSD tools number it.
constexpr int UsageExit = 64;

#ifndef _WIN32
int SignalPipe[2] = {-1, -1};

void OnSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(SignalPipe[1], &byte, 1);
}

// A logout or a kill ends the program the way the close box does, so the chosen port, supply
// and window position are kept. The signals are caught from the start; one that arrives before
// the window exists waits in the pipe until the loop runs.
void CatchEndSignals() {
  if (::pipe2(SignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP})
    ::sigaction(signal, &action, nullptr);
}

void CloseOnEndSignals(QWidget& window) {
  if (SignalPipe[0] < 0) return;
  auto* notifier = new QSocketNotifier(SignalPipe[0], QSocketNotifier::Read, &window);
  QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
    char byte;
    while (::read(SignalPipe[0], &byte, 1) > 0) {
    }
    window.close();
  });
}
#endif

}  // namespace

int main(int argc, char* argv[]) {
  // The command line as the program got it: Qt takes its own options out of argv when the
  // application object is built, and the hidden start option counts those too.
  const std::vector<std::string> rawArgs(argv + 1, argv + argc);
  // Help and version need no display, so they are answered before Qt looks for one.
  if (const kiv::TToolOptions early = kiv::ParseToolOptions(rawArgs);
      early.Action == kiv::TToolOptions::Help || early.Action == kiv::TToolOptions::Version) {
    if (early.Action == kiv::TToolOptions::Help)
      std::printf("%s%s", kiv::ToolHelp, kiv::sim::SwitchHelp().c_str());
    else
      std::printf("Kiv_Tool_ %s\n", KIV_VERSION);
    return 0;
  }

  QApplication app(argc, argv);
#ifndef _WIN32
  CatchEndSignals();
#endif

  // What Qt left: the program's own options and plain arguments.
  const kiv::TToolOptions options = kiv::ParseToolOptions({argv + 1, argv + argc});
  kiv::sim::TConfig simConfig;
  std::string error = options.Error;
  if (error.empty() && options.Simulate)
    error = kiv::sim::ApplySwitches(simConfig, *options.Simulate);
  if (!error.empty()) {
    std::fprintf(stderr, "Kiv_Tool_: %s\n%s", error.c_str(), kiv::ToolUsage);
    return UsageExit;
  }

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
    // Every finished run goes into the store of results named in the settings.
    kiv::results::TRecorder recorder(kiv::results::Location(main.Settings()));
    main.AttachRecorder(recorder);
    QObject::connect(&instance, &kiv::TSingleInstance::FrontRequested, &main,
                     &kiv::TMain::BringToFront);
    // Closing the main window ends the program, whatever other window is still open.
    app.setQuitOnLastWindowClosed(false);
    QObject::connect(&main, &kiv::TMain::Closed, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
#ifndef _WIN32
    CloseOnEndSignals(main);
#endif

    // Shown right before the loop runs, so its show step runs once, as the loop starts.
    main.show();
    exitCode = app.exec();
    settings = main.Settings();
  }
  settings->UpdateFile();
  return exitCode;
}
