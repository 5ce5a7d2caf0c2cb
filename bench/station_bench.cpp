// The station's reaction to a plug: from the link appearing in the watched folder to the first
// request byte on the programmer's side, minus the waits the update run makes before it sends
// (break and settling: 140 ms); and from the link disappearing during a run to the run's end.
// The station runs here in process on the real inotify watcher and the real termios line; the
// programmer's side is a pseudo-terminal held by this program, which never answers.
//
//   cmake --preset default && cmake --build --preset default --target station_bench
//   build/default/bin/station_bench [plugs]      # default 50
//
// Target: plug to first request at most 300 ms beyond the mandated waits, median and worst.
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

using namespace kiv;
using namespace kiv::station;
using TClockPoint = std::chrono::steady_clock::time_point;

namespace {

constexpr double MandatedMs = 20 + 20 + 100;  // break pause, break, boot loader settling

double Ms(TClockPoint a, TClockPoint b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

struct TEnds {
  std::mutex Mutex;
  std::condition_variable Changed;
  int Finished = 0, Unplugged = 0;
  TClockPoint LastFinished;
};

void Report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-34s median %7.1f ms   worst %7.1f ms   (%zu)\n", what, v[v.size() / 2], v.back(),
              v.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int plugs = argc > 1 ? std::atoi(argv[1]) : 50;
  char pattern[] = "/tmp/kiv-station-bench-XXXXXX";
  const std::string dir = mkdtemp(pattern);

  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  grantpt(master);
  unlockpt(master);
  const std::string slave = ptsname(master);
  // Held open here, so the master stays readable while the station closes and reopens the port.
  const int keep = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);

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
      } else {
        ++ends.Unplugged;
      }
    }
    ends.Changed.notify_all();
  });
  station.Start(MakeSystemPortWatcher(ParseWatch(dir)));

  std::vector<double> toRequest, toEnd;
  const std::string link = dir + "/usb-KIV_PROG_KP-1-if00";
  for (int i = 0; i < plugs; ++i) {
    tcflush(master, TCIOFLUSH);
    const auto plugged = std::chrono::steady_clock::now();
    if (symlink(slave.c_str(), link.c_str()) != 0) return 1;
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) {
      std::fprintf(stderr, "station_bench: no request within 5 s\n");
      return 1;
    }
    const auto requested = std::chrono::steady_clock::now();
    toRequest.push_back(Ms(plugged, requested) - MandatedMs);

    // Pulled off while the run waits for its answer.
    unlink(link.c_str());
    const auto gone = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(ends.Mutex);
    ends.Changed.wait(lock, [&] { return ends.Unplugged == i + 1; });
    toEnd.push_back(Ms(gone, ends.LastFinished));
  }
  station.Stop();
  Report("plug to first request (- 140 ms)", toRequest);
  Report("unplug to run ended", toEnd);
  close(keep);
  close(master);
  std::filesystem::remove_all(dir);
  return 0;
}
