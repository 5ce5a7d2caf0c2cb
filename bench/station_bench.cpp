// The station's reaction to a plug: from the link appearing in the watched folder to the first
// request byte on the programmer's side, minus the waits the update run makes before it sends
// (break and settling: 140 ms); and from the programmer going away during a run (its link removed
// and its line hung up, as a pulled USB cable does) to the run's end. The station runs here in
// process on the real inotify watcher and the real termios line; the programmer's side is a
// pseudo-terminal held by this program, a new one for each plug, which never answers.
//
//   cmake --preset default && cmake --build --preset default --target station_bench
//   build/default/bin/station_bench [plugs] [--informational]     # default 50
//
// Targets: plug to first request at most 300 ms beyond the mandated waits, median and worst; the
// run's end at most 1 s after the line went, and every run ended by the port's failure, not by
// waiting out its answer. Ends with 1 when a target is missed (0 with --informational), 2 when a
// run ended for another reason or the plugs do not add up.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "CarriedImage.h"
#include "Station.h"
#include "Targets.h"

using namespace kiv;
using namespace kiv::station;
using TClockPoint = std::chrono::steady_clock::time_point;

namespace {

constexpr double MandatedMs = 20 + 20 + 100;  // break pause, break, boot loader settling
constexpr double AnswerTimeoutMs = 200;       // how long a run waits for an answer

double Ms(TClockPoint a, TClockPoint b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

struct TEnds {
  std::mutex Mutex;
  std::condition_variable Changed;
  int Finished = 0, Unplugged = 0;
  int ByPort = 0;  // runs that ended on the port's failure
  TClockPoint LastFinished;
};

// Median and worst, printed and judged.
void Report(kiv::bench::TTargets& targets, const char* what, std::vector<double> v, double target) {
  std::sort(v.begin(), v.end());
  std::printf("%-34s median %7.1f ms   worst %7.1f ms   (%zu)\n", what, v[v.size() / 2], v.back(),
              v.size());
  targets.AtMost(std::string(what) + ", worst", v.back(), target, "ms");
}

// A programmer's side: a pseudo-terminal whose other end stays open here, so the master stays
// readable while the station closes and reopens the port.
struct TPty {
  int Master = -1, Keep = -1;
  std::string Slave;
  TPty() {
    Master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (Master < 0 || grantpt(Master) != 0 || unlockpt(Master) != 0) return;
    Slave = ptsname(Master);
    Keep = open(Slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  // The cable pulled: the station's side of the line is hung up.
  void HangUp() {
    if (Master >= 0) close(Master);
    if (Keep >= 0) close(Keep);
    Master = Keep = -1;
  }
  ~TPty() { HangUp(); }
};

}  // namespace

int main(int argc, char** argv) {
  kiv::bench::TTargets targets(argc, argv);
  const int plugs = argc > 1 ? std::atoi(argv[1]) : 50;
  if (plugs <= 0) return 64;
  char pattern[] = "/tmp/kiv-station-bench-XXXXXX";
  const std::string dir = mkdtemp(pattern);

  TEnds ends;
  TLaneEnv env;
  env.MakeClock = [] { return std::make_unique<TRealClock>(); };
  env.MakeLine = [](const std::string&, TClock&) { return MakeSystemSerialLine(); };
  env.ImageSource = CarriedImageBytes;
  TStation station({TJob::Update, 0, false}, env, [&](const TLaneEvent& e) {
    if (e.Kind != TLaneEvent::Finished && e.Kind != TLaneEvent::Unplugged) return;
    {
      std::lock_guard<std::mutex> lock(ends.Mutex);
      if (e.Kind == TLaneEvent::Finished) {
        ++ends.Finished;
        ends.LastFinished = std::chrono::steady_clock::now();
        if (e.Result && e.Result->Update && e.Result->Update->FailureKind == TFailureKind::Port)
          ++ends.ByPort;
      } else {
        ++ends.Unplugged;
      }
    }
    ends.Changed.notify_all();
  });
  station.Start(MakeSystemPortWatcher(ParseWatch(dir)));

  std::vector<double> toRequest, toEnd;
  const std::string link = dir + "/usb-KIV_PROG_KP-1-if00";
  int status = 0;
  for (int i = 0; i < plugs && status == 0; ++i) {
    TPty pty;
    if (pty.Keep < 0) {
      std::perror("station_bench: pseudo-terminal");
      status = 2;
      break;
    }
    const auto plugged = std::chrono::steady_clock::now();
    if (symlink(pty.Slave.c_str(), link.c_str()) != 0) {
      std::perror("station_bench: symlink");
      status = 2;
      break;
    }
    pollfd p{pty.Master, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) {
      std::fprintf(stderr, "station_bench: no request within 5 s\n");
      status = 2;
      break;
    }
    const auto requested = std::chrono::steady_clock::now();
    toRequest.push_back(Ms(plugged, requested) - MandatedMs);

    // Pulled off while the run waits for its answer: the link goes and the line hangs up.
    unlink(link.c_str());
    pty.HangUp();
    const auto gone = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(ends.Mutex);
    if (!ends.Changed.wait_for(lock, std::chrono::seconds(5),
                               [&] { return ends.Unplugged == i + 1 && ends.Finished == i + 1; })) {
      std::fprintf(stderr, "station_bench: the run did not end within 5 s of the unplug\n");
      status = 2;
      break;
    }
    toEnd.push_back(Ms(gone, ends.LastFinished));
  }
  station.Stop();
  std::filesystem::remove_all(dir);
  if (status != 0) return status;
  std::printf("%d plugs: %d runs ended, %d of them on the port's failure, %d unplugs seen\n", plugs,
              ends.Finished, ends.ByPort, ends.Unplugged);
  if (ends.Finished != plugs || ends.Unplugged != plugs)
    targets.Broken("runs or unplugs counted do not match the plugs");
  if (ends.ByPort != plugs) targets.Broken("runs ended otherwise than on the line's going away");
  // A run that did not see its line hang up ends only when its answer's time-out has passed.
  std::vector<double> sorted = toEnd;
  std::sort(sorted.begin(), sorted.end());
  if (sorted[sorted.size() / 2] >= AnswerTimeoutMs)
    targets.Broken("the runs waited out their answer's time-out: the hang-up was not seen");
  Report(targets, "plug to first request (- 140 ms)", toRequest, 300);
  Report(targets, "line gone to run ended", toEnd, 1000);
  return targets.ExitStatus();
}
