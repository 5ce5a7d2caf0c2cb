// The end signals on POSIX systems: the handler only writes a byte into a pipe, which the event
// loop watches; the window is closed from there, where Qt may be called.
#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QWidget>
#include <csignal>

#include "EndSignals.h"

namespace kiv {

namespace {

int SignalPipe[2] = {-1, -1};

void OnSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(SignalPipe[1], &byte, 1);
}

}  // namespace

void CatchEndSignals() {
  // A store or settings file at the size limit (ulimit -f) fails its write as a full disk would,
  // rather than ending the window by SIGXFSZ.
  ::signal(SIGXFSZ, SIG_IGN);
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

}  // namespace kiv
