// The yardstick of the workbench's start-up: the smallest Qt Widgets program that shows a window,
// one empty QWidget as large as the workbench's client area. startup_bench ends it the way it ends
// the workbench, with SIGTERM once its window is on the screen; like the workbench it then closes
// its window and leaves the event loop, so both programs are timed and sized the same way.
//
// With --label the window also shows one line of text. That alone makes Qt read its font database
// and load a font: the least any window with text costs, shown beside the target for reference.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QSocketNotifier>
#include <QWidget>
#include <csignal>

namespace {

int SignalPipe[2] = {-1, -1};

void OnSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(SignalPipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  if (::pipe2(SignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP})
    ::sigaction(signal, &action, nullptr);

  QWidget window;
  window.setFixedSize(491, 368);
  if (app.arguments().contains(QStringLiteral("--label")))
    (new QLabel(QStringLiteral("COM-Port"), &window))->move(8, 6);
  QSocketNotifier notifier(SignalPipe[0], QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, &window, [&window] {
    char byte;
    while (::read(SignalPipe[0], &byte, 1) > 0) {
    }
    window.close();
  });
  window.show();
  return app.exec();
}
