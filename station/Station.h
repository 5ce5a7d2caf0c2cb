#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "DayCounts.h"
#include "Lane.h"
#include "PortWatcher.h"

namespace kiv::station {

struct TStationSetup {
  TJob Job = TJob::Test;
  int PowerIndex = 0;
  bool Force = false;
  TLimitTable Limits = BuiltInLimits();
  bool NoDowngrade = false;
  TRunIdentity Identity = {};
  // The image an update writes; null: the environment's (ImageSource).
  std::shared_ptr<const std::vector<std::uint8_t>> Image = {};
  // The signed bundle the lanes run under (UnderBundle); nullopt: none.
  std::optional<TBundleId> Bundle = {};
  // Each run must be kept (the bundle's policy); the process's own requirement is its pipeline's.
  bool RequireRecord = false;
};

// Whether a port's last job of the day passed with what the station would run now: the same job,
// for a test the same supply and limits table, for an update the same image (its version, info
// and end offset, as the record names it).
bool PassedAsNow(const TLastJob& last, const TStationSetup& setup,
                 const std::vector<std::uint8_t>& image);

// What the station has seen since it started.
struct TStationSummary {
  struct TCounts {
    int Runs = 0, Passed = 0, Failed = 0, Errors = 0;
    void Add(TLaneVerdict v);
  };
  TCounts All;
  std::map<std::string, TCounts> BySerial;  // programmers that never named themselves: ""
};

// Runs the job on every programmer that is plugged in, each in a lane of its own, once per plug.
// A port that goes away during its run ends that run at once; plugged again, it runs again.
// Its own thread handles the watcher's news and the lanes' ends one at a time, so the lanes are
// started, recorded and joined in a single place.
class TStation {
 public:
  // Called on the station's thread for every run that ended, in the order they ended.
  using TRecord = std::function<void(const TLaneResult&)>;

  TStation(TStationSetup setup, TLaneEnv env, TLaneSink sink, TRecord record = {});
  ~TStation();
  TStation(const TStation&) = delete;
  TStation& operator=(const TStation&) = delete;

  // Starts watching; the station takes the watcher. Ports it knew without a lane running are
  // forgotten first, so whatever the watcher finds plugged in now is run.
  // leaveAlone: ports found plugged in as the watching starts whose job is done already (they
  // passed earlier today): their first plug shows them without a run. A port of it that is
  // unplugged, or that comes only later, runs as any other; Retest runs it at once.
  void Start(std::unique_ptr<TPortWatcher> watcher, std::vector<std::string> leaveAlone = {});
  // Runs the job on a port plugged in with no run under way (the operator's retest).
  void Retest(const std::string& port);
  // Stops watching; runs under way go on to their end.
  void StopWatching();
  // Stops watching and the runs under way, as Stop does (their outcomes say Interrupted, and they
  // are recorded), but stays ready to watch again.
  void StopWatchingAndRuns();
  // The job for the lanes started from now on.
  void SetSetup(const TStationSetup& setup);
  // Changes that job in one step under the station's lock, so that a change made meanwhile on
  // another thread (a bundle taken between jobs, an operator typed in) is neither lost nor seen
  // half made. Returns the setup as it is now; change must not call back into the station.
  TStationSetup ChangeSetup(const std::function<void(TStationSetup&)>& change);
  // Stops watching, stops the runs under way (their outcomes say Interrupted) and joins every
  // thread. Idempotent.
  void Stop();

  // What a watcher reports; also the way in for a test's own scripted plugging.
  void PortChanged(const std::string& port, bool present);

  // Waits until every piece of news is handled and no lane runs (tests, benchmarks).
  void WaitIdle();
  // Waits until every piece of news posted so far is handled; lanes may still run.
  void WaitHandled();
  TStationSummary Summary() const;
  int Running() const;

 private:
  struct TPort {
    bool Present = false;
    bool WentAway = false;  // unplugged while its lane ran; the lane's end tells the rest
    std::string Place;      // where it sat when it was last plugged in
    std::unique_ptr<TLane> Lane;
    std::thread Thread;
  };
  struct TNews {
    enum TKind { Plug, Unplug, Ended, Forget, Interrupt, Retest, Quit, Away } Kind;
    std::string Port;
    TLaneResult Result;
    std::string Text = {};  // Away: why
  };

  void Post(TNews news);
  void Loop();
  void StartLane(const std::string& port, TPort& p);
  void Emit(const std::string& port, TLaneEvent::TKind kind, const std::string& place = {},
            const std::string& text = {});
  std::string PlaceOf(const std::string& port) const;

  TStationSetup Setup;  // guarded by Mutex
  TLaneEnv Env;
  TLaneSink Sink;
  TRecord Record;
  // The watcher and the ports whose lanes run, which it is told of: the station's thread tells,
  // Start and StopWatching replace it.
  std::mutex WatcherMutex;
  std::unique_ptr<TPortWatcher> Watcher;
  std::set<std::string> Busy;
  void SetBusy(const std::string& port, bool busy);

  mutable std::mutex Mutex;
  std::condition_variable Changed;
  std::deque<TNews> Queue;
  bool Handling = false;  // the station's thread is busy with a piece of news
  int Lanes = 0;          // lanes running
  TStationSummary Counts;
  // The ports left alone at their first plug, until the watcher's first report is surely in.
  std::map<std::string, std::chrono::steady_clock::time_point> LeaveAlone;
  std::thread Thread;

  std::map<std::string, TPort> Ports;  // the station's thread alone touches these
};

}  // namespace kiv::station
