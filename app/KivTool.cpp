// The workbench program: one copy per executable path, the four long-lived objects, the event
// loop, and the settings file written when it all ends.
#include <QApplication>
#include <cstdio>
#include <memory>
#include <optional>

#include "Clock.h"
#include "ComIo.h"
#include "Device.h"
#include "IniFile.h"
#include "PortRouter.h"
#include "Recorder.h"
#include "SerialLine.h"
#include "SimLine.h"
#include "SingleInstance.h"
#include "uDebug.h"
#include "uMain.h"
#include "uMessageBox.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <csignal>
#endif

namespace {

// The port under which --simulate offers the built-in programmer stand-in.
constexpr const char* SimulatedPort = "Simulator";

// "--simulate" or "--simulate=SWITCH,..." among the arguments: the stand-in's switches.
std::optional<std::string> SimulateOption(const QStringList& args) {
  for (const QString& a : args.mid(1)) {
    if (a == QStringLiteral("--simulate")) return std::string();
    if (a.startsWith(QStringLiteral("--simulate="))) return a.mid(11).toStdString();
  }
  return std::nullopt;
}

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
  QApplication app(argc, argv);
#ifndef _WIN32
  CatchEndSignals();
#endif

  kiv::TSingleInstance instance(QCoreApplication::applicationFilePath());
  if (!instance.Claim()) return 0;

  // Without hardware: one more port, answered by the stand-in on real time.
  const std::optional<std::string> simulate = SimulateOption(QCoreApplication::arguments());
  kiv::sim::TConfig simConfig;
  if (simulate) {
    if (const std::string err = kiv::sim::ApplySwitches(simConfig, *simulate); !err.empty()) {
      std::fprintf(stderr, "Kiv_Tool_: %s\n", err.c_str());
      return 64;
    }
  }
  kiv::TMain::TPortSource ports = kiv::EnumeratePorts;
  if (simulate) {
    ports = [] {
      auto names = kiv::EnumeratePorts().value_or(std::vector<std::string>{});
      names.push_back(SimulatedPort);
      return std::optional(names);
    };
  }

  int exitCode = 0;
  std::optional<kiv::TIniFile> settings;
  {
    kiv::TMain main(ports);
    // The debug log window is built when the hidden start option or a run first writes to it.
    std::optional<kiv::TDebug> debug;
    kiv::TMsgBox msgBox(&main);

    kiv::TRealClock clock;
    const std::unique_ptr<kiv::TSerialLine> system = kiv::MakeSystemSerialLine();
    // The stand-in exists only when asked for.
    std::optional<kiv::sim::TProgrammer> device;
    std::optional<kiv::sim::TSimLine> simLine;
    if (simulate) simLine.emplace(device.emplace(simConfig), clock);
    kiv::TPortRouter line(*system, simLine ? &*simLine : nullptr, SimulatedPort);
    kiv::TComIo io(line, clock, [&main] { return main.PortName(); });
    main.Attach(io, clock);
    // Every finished run goes into the store of results named in the settings.
    kiv::results::TRecorder recorder(kiv::results::Location(main.Settings()));
    main.AttachRecorder(recorder);
    main.AttachDialogs(
        [&debug]() -> kiv::TDebug& {
          if (!debug) debug.emplace();
          return *debug;
        },
        msgBox);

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
