// The station window's memory over a shift: 8 stand-ins in process on real time, each pulled out
// and plugged in again every second, so every second 8 runs end on the port's failure and 8 new
// ones start; every run is recorded in a store of its own in a temporary folder. The window runs
// offscreen, as on the bench but without a display. The station keeps its counts and the last run
// of each slot, never every run: its resident memory must not grow after the warm-up.
//
//   cmake --preset default && cmake --build --preset default --target station_memory_bench
//   build/default/bin/station_memory_bench [seconds [--no-store]] [--informational]
//
// seconds: 1800 (30 min) by default, at least 30; --no-store soaks without recording.
//
// The warm-up is the first sixth of the soak, at least 20 s: the store's page cache fills in it.
// Target: the resident set at most 1 MB above where the warm-up left it, at its highest after it.
// What it did is read back before the figure is judged: the runs the station ended, the runs its
// figures counted and the runs in the store must be one number, and at least one run a stand-in a
// second; else it ends with 2. The stand-ins are made anew for every plug: a programmer is a
// device of its own, and a stand-in's journal of requests is no part of the station.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CarriedImage.h"
#include "Device.h"
#include "Keeper.h"
#include "Pipeline.h"
#include "RecorderThread.h"
#include "SimLine.h"
#include "StationWindow.h"
#include "Store.h"
#include "Targets.h"
#include "TempDir.h"

using namespace kiv;
using namespace kiv::station;

namespace {

constexpr int StandIns = 8;
constexpr double AllowedGrowthKb = 1024;

// Ports come from the soak alone.
class TQuietWatcher final : public TPortWatcher {
 public:
  void Start(TNotify) override {}
  void Stop() override {}
};

// A stand-in of its own for every plug, as a programmer is a device of its own and not part of
// the station: the stand-in's journal of every request would otherwise grow with the soak.
class TFreshStandIn final : public TSerialLine {
 public:
  TFreshStandIn(const sim::TConfig& config, TClock& clock)
      : Device(std::make_unique<sim::TProgrammer>(config)), Line(*Device, clock) {}
  void Open(const std::string& name, std::uint32_t baud) override { Line.Open(name, baud); }
  void Close() override { Line.Close(); }
  bool IsOpen() const override { return Line.IsOpen(); }
  void SetBreak(bool on) override { Line.SetBreak(on); }
  void SetRts(bool on) override { Line.SetRts(on); }
  void SetDtr(bool on) override { Line.SetDtr(on); }
  void Discard() override { Line.Discard(); }
  void Write(const std::uint8_t* data, std::size_t count) override { Line.Write(data, count); }
  int ReadByte(int timeoutMs) override { return Line.ReadByte(timeoutMs); }

 private:
  std::unique_ptr<sim::TProgrammer> Device;
  sim::TSimLine Line;
};

// The resident set of this process, in KiB.
long ResidentKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  kiv::bench::TTargets targets(argc, argv);
  const bool noStore = argc > 2 && std::string(argv[2]) == "--no-store";
  const int seconds = argc > 1 ? std::max(std::atoi(argv[1]), 30) : 1800;
  // The store's page cache (SQLite's 2 MB by default) fills in the first minutes of recording.
  const int warmUp = std::max(20, seconds / 6);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);

  kiv::test::TTempDir dir;
  const std::string settings = dir / "Kiv-Tool.ini";
  const std::string store = dir / "Kiv-Results.db";
  kiv::test::WriteText(settings, "[STATION]\r\nPassSound=0\r\nFailSound=0\r\n");

  std::map<std::string, sim::TConfig> devices;
  std::vector<std::string> ports;
  for (int i = 0; i < StandIns; ++i) {
    const std::string port = "soak-" + std::to_string(i + 1);
    devices[port].Serial = "KP-" + std::to_string(200001 + i);
    ports.push_back(port);
  }

  TPipelineParts parts;
  parts.StoreLocation = store;
  parts.Keeper = std::make_unique<results::TRecorderThread>(
      store, [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
  TJobPipeline pipeline(std::move(parts));

  TStationWindow::TOptions o;
  o.SettingsFile = settings;
  o.Env.MakeClock = [] { return std::make_unique<TRealClock>(); };
  o.Env.MakeLine = [&](const std::string& port, TClock& clock) -> std::unique_ptr<TSerialLine> {
    return std::make_unique<TFreshStandIn>(devices.at(port), clock);
  };
  o.Env.ImageSource = CarriedImageBytes;
  o.Env.Simulated = [](const std::string&) { return true; };
  if (!noStore) o.Env.Keep = pipeline.Keeping();
  o.Simulated = ports;
  o.MakeWatcher = [](const TWatchPlace&, TWarn) { return std::make_unique<TQuietWatcher>(); };

  // The window prints a line a run on standard output: out of the figures' way.
  std::fflush(stdout);
  const int out = ::dup(1);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  ::close(null);

  long warmKb = -1, highKb = 0, startKb = 0;
  std::vector<long> tenths;  // the resident set at each tenth of the soak
  TDayCounts counted;
  TStationSummary ended;
  {
    TStationWindow w(o);
    w.show();
    w.StartWatching();
    startKb = ResidentKb();
    QElapsedTimer soak;
    soak.start();
    for (int second = 1; second <= seconds; ++second) {
      while (soak.elapsed() < second * 1000LL)
        app.processEvents(QEventLoop::AllEvents, 20);
      for (const std::string& port : ports) {
        w.Station().PortChanged(port, false);
        w.Station().PortChanged(port, true);
      }
      const long kb = ResidentKb();
      if (second % std::max(1, seconds / 10) == 0) tenths.push_back(kb);
      if (second == warmUp) warmKb = kb;
      if (second > warmUp) highKb = std::max(highKb, kb);
    }
    // The runs under way end, and every end is shown and counted.
    w.Station().StopWatchingAndRuns();
    w.Station().WaitIdle();
    QElapsedTimer drain;
    drain.start();
    while (drain.elapsed() < 2000)
      app.processEvents(QEventLoop::AllEvents, 20);
    counted = w.Board().Counts();
    ended = w.Station().Summary();
    w.Station().Stop();
  }
  pipeline.Close(false);
  std::fflush(stdout);
  ::dup2(out, 1);
  ::close(out);

  results::TStoreOptions readOnly;
  readOnly.Create = false;
  readOnly.ReadOnly = true;
  // --no-store: the soak without recording, to tell the station's own memory from the store's
  // page cache.
  const std::int64_t stored =
      noStore ? ended.All.Runs : results::TStore::Open(store, readOnly)->Count();
  std::printf("soak: %d stand-ins pulled and plugged every second for %d s (warm-up %d s)\n",
              StandIns, seconds, warmUp);
  std::printf("runs: %d ended, %d counted on the board, %lld in the store\n", ended.All.Runs,
              counted.Runs, static_cast<long long>(stored));
  std::printf(
      "resident: %ld KiB at the start, %ld KiB after the warm-up, %ld KiB at most after it"
      " (%+ld KiB)\n",
      startKb, warmKb, highKb, highKb - warmKb);
  std::printf("resident at each tenth (KiB):");
  for (const long kb : tenths)
    std::printf(" %ld", kb);
  std::printf("\n");
  if (ended.All.Runs != counted.Runs || stored != ended.All.Runs)
    targets.Broken("the runs ended, counted and stored are not one number");
  if (ended.All.Runs < StandIns * (seconds - 1))
    targets.Broken("fewer runs than a stand-in a second");
  if (warmKb <= 0 || highKb <= 0) targets.Broken("the resident set could not be read");
  targets.AtMost("resident growth after the warm-up", static_cast<double>(highKb - warmKb),
                 AllowedGrowthKb, "KiB");
  return targets.ExitStatus();
}
