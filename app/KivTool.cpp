// The workbench program: one copy per executable path, the four long-lived objects, the event
// loop, and the settings file written when it all ends.
#include <QApplication>
#include <memory>
#include <optional>

#include "Clock.h"
#include "ComIo.h"
#include "IniFile.h"
#include "SerialLine.h"
#include "SingleInstance.h"
#include "uMain.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <csignal>
#endif

namespace {

// Stands in where this system has no serial backend: every opening fails like a missing port,
// and the run reports it as it would any port that cannot be opened.
class TNoSerialLine final : public kiv::TSerialLine {
 public:
  void Open(const std::string&, std::uint32_t) override {
    kiv::ThrowComError(kiv::ComText::Open, 2);
  }
  void Close() override {}
  bool IsOpen() const override { return false; }
  void SetBreak(bool) override {}
  void SetRts(bool) override {}
  void SetDtr(bool) override {}
  void Discard() override {}
  void Write(const std::uint8_t*, std::size_t) override {}
  int ReadByte(int) override { return -1; }
};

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

  int exitCode = 0;
  std::optional<kiv::TIniFile> settings;
  {
    kiv::TMain main;

    // TDebug, hidden, is created here.

    // TMsgBox, hidden, is created here.

    kiv::TRealClock clock;
    std::unique_ptr<kiv::TSerialLine> line = kiv::MakeSystemSerialLine();
    if (!line) line = std::make_unique<TNoSerialLine>();
    kiv::TComIo io(*line, clock, [&main] { return main.PortName(); });
    main.Attach(io, clock);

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
