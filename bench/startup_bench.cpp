// Start-up of the workbench against a minimal Qt Widgets window (MinimalWindow), side by side in
// one run: the time from fork until the program's window is on the screen, and the peak resident
// size. The programs get no help: the X server named by DISPLAY reports each top-level window's
// creation and mapping on the root window, and its DAMAGE extension the first drawing into the
// window. Once the window is drawn the program gets SIGTERM, which both end on by closing their
// window; wait4's resource usage then gives the peak resident size. The two programs take turns,
// after one start of each that is not counted, and the medians are compared.
//
//   bench/startup.sh [runs]                       # a private Xvfb and copies in a temp folder
//   startup_bench WORKBENCH MINIMAL [runs] [--informational]      # default 10 runs of each
//
// Targets: workbench / minimal window at most 1.3 for the time until the window is drawn, and at
// most 1.3 for the peak resident size. For reference the minimal window is also started with one
// line of text (MinimalWindow --label), which costs Qt's font database and a font. Ends with 1
// when a target is missed (0 with --informational), 2 when a program's window never came.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "Targets.h"

namespace {

using TClock = std::chrono::steady_clock;
constexpr auto WindowTimeout = std::chrono::seconds(20);

struct TSample {
  double MappedMs = 0;  // fork until the window is mapped
  double DrawnMs = 0;   // fork until the first drawing into it
  double MaxRssMb = 0;
  double CpuMs = 0;  // the whole life, the ending included
};

double MsSince(TClock::time_point start) {
  return std::chrono::duration<double, std::milli>(TClock::now() - start).count();
}

// Windows of ended programs may still be named in events on their way; their errors do not matter.
int IgnoreXError(Display*, XErrorEvent*) {
  return 0;
}

class TWatcher {
 public:
  TWatcher() : Dpy(XOpenDisplay(nullptr)) {
    if (!Dpy) return;
    XSetErrorHandler(IgnoreXError);
    int error = 0;
    if (!XDamageQueryExtension(Dpy, &DamageEvent, &error)) {
      XCloseDisplay(Dpy);
      Dpy = nullptr;
      return;
    }
    Root = DefaultRootWindow(Dpy);
    PidAtom = XInternAtom(Dpy, "_NET_WM_PID", False);
    XSelectInput(Dpy, Root, SubstructureNotifyMask);
    XSync(Dpy, False);
  }
  ~TWatcher() {
    if (Dpy) XCloseDisplay(Dpy);
  }
  bool Ready() const { return Dpy != nullptr; }

  // Starts the program, waits for its window to be drawn, ends it; nullopt when it failed.
  std::optional<TSample> Run(const std::string& program, const char* argument) {
    Drain();
    const auto start = TClock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, STDOUT_FILENO);
      dup2(devnull, STDERR_FILENO);
      execl(program.c_str(), program.c_str(), argument, nullptr);
      _exit(127);
    }
    if (pid < 0) return std::nullopt;

    TSample sample;
    Window window = 0;
    bool drawn = false;
    while (!drawn) {
      while (!drawn && XPending(Dpy)) {
        XEvent event;
        XNextEvent(Dpy, &event);
        if (event.type == CreateNotify && event.xcreatewindow.parent == Root) {
          // Watched from its creation on, so no drawing can slip by before the mapping is seen.
          XDamageCreate(Dpy, event.xcreatewindow.window, XDamageReportNonEmpty);
        } else if (event.type == MapNotify && event.xmap.event == Root && window == 0 &&
                   OwnerOf(event.xmap.window) == pid) {
          window = event.xmap.window;
          sample.MappedMs = MsSince(start);
        } else if (event.type == DamageEvent + XDamageNotify) {
          const auto& damage = reinterpret_cast<const XDamageNotifyEvent&>(event);
          if (window != 0 && damage.drawable == window) {
            sample.DrawnMs = MsSince(start);
            drawn = true;
          }
          XDamageSubtract(Dpy, damage.damage, None, None);
        }
      }
      if (drawn) break;
      const auto left = WindowTimeout - (TClock::now() - start);
      if (left <= TClock::duration::zero()) break;
      pollfd fd{ConnectionNumber(Dpy), POLLIN, 0};
      poll(&fd, 1,
           static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) +
               1);
    }

    kill(pid, drawn ? SIGTERM : SIGKILL);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!drawn) {
      std::fprintf(stderr, "startup_bench: no window of %s within %lld s\n", program.c_str(),
                   static_cast<long long>(WindowTimeout.count()));
      return std::nullopt;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "startup_bench: %s did not end normally on SIGTERM\n", program.c_str());
      return std::nullopt;
    }
    sample.MaxRssMb = usage.ru_maxrss / 1024.0;
    sample.CpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                   (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    return sample;
  }

 private:
  pid_t OwnerOf(Window window) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    pid_t owner = -1;
    if (XGetWindowProperty(Dpy, window, PidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                           &after, &data) == Success &&
        data && format == 32 && count == 1)
      owner = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return owner;
  }

  // What the previous program left in the queue (its windows' ending) is not this run's.
  void Drain() {
    XSync(Dpy, False);
    while (XPending(Dpy)) {
      XEvent event;
      XNextEvent(Dpy, &event);
    }
  }

  Display* Dpy;
  Window Root = 0;
  Atom PidAtom = None;
  int DamageEvent = 0;
};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct TSeries {
  const char* Name;
  std::string Program;
  const char* Argument;  // nullptr: none
  std::vector<TSample> Samples;

  double MedianOf(double TSample::*field) const {
    std::vector<double> values;
    for (const TSample& s : Samples)
      values.push_back(s.*field);
    return Median(values);
  }
};

}  // namespace

int main(int argc, char** argv) {
  kiv::bench::TTargets targets(argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: startup_bench WORKBENCH MINIMAL [runs] [--informational]\n");
    return 64;
  }
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 10;
  TWatcher watcher;
  if (!watcher.Ready()) {
    std::fprintf(stderr, "startup_bench: no X server with DAMAGE at DISPLAY\n");
    return 2;
  }

  TSeries series[] = {{"workbench", argv[1], nullptr, {}},
                      {"minimal", argv[2], nullptr, {}},
                      {"min+label", argv[2], "--label", {}}};
  // One start of each first: the files in the page cache, the font cache, the settings file.
  for (TSeries& s : series)
    if (!watcher.Run(s.Program, s.Argument)) return 2;

  std::printf("%-10s %4s %10s %10s %12s %10s\n", "program", "run", "mapped ms", "drawn ms",
              "max RSS MB", "cpu ms");
  for (int r = 1; r <= runs; ++r) {
    for (TSeries& s : series) {
      const auto sample = watcher.Run(s.Program, s.Argument);
      if (!sample) return 2;
      s.Samples.push_back(*sample);
      std::printf("%-10s %4d %10.1f %10.1f %12.1f %10.1f\n", s.Name, r, sample->MappedMs,
                  sample->DrawnMs, sample->MaxRssMb, sample->CpuMs);
    }
  }

  std::printf("\nmedians of %d runs of each, every window seen drawn\n", runs);
  for (const TSeries& s : series)
    std::printf("%-10s      %10.1f %10.1f %12.1f %10.1f\n", s.Name, s.MedianOf(&TSample::MappedMs),
                s.MedianOf(&TSample::DrawnMs), s.MedianOf(&TSample::MaxRssMb),
                s.MedianOf(&TSample::CpuMs));

  const auto ratio = [&](const TSeries& base, double TSample::*field) {
    return series[0].MedianOf(field) / base.MedianOf(field);
  };
  std::printf("\nworkbench / minimal window\n");
  std::printf("start-up until the window is drawn  %.2f  (target at most 1.3)\n",
              ratio(series[1], &TSample::DrawnMs));
  std::printf("start-up until the window is mapped %.2f\n", ratio(series[1], &TSample::MappedMs));
  std::printf("peak memory (max RSS)               %.2f  (target at most 1.3)\n",
              ratio(series[1], &TSample::MaxRssMb));
  std::printf("\nworkbench / minimal window with one label, for reference\n");
  std::printf("start-up until the window is drawn  %.2f\n", ratio(series[2], &TSample::DrawnMs));
  std::printf("peak memory (max RSS)               %.2f\n", ratio(series[2], &TSample::MaxRssMb));
  targets.AtMost("start-up until drawn, workbench / minimal", ratio(series[1], &TSample::DrawnMs),
                 1.3, "");
  targets.AtMost("peak memory, workbench / minimal", ratio(series[1], &TSample::MaxRssMb), 1.3, "");
  return targets.ExitStatus();
}
