/*
 * Runs a job on programmers as they are plugged in and keeps the tally of the outcomes. Watcher
 * callbacks and ending lanes post news to Queue; Loop, on the station's thread, handles it in
 * order and alone touches Ports, which therefore needs no lock. A plug starts a lane on its own
 * thread, and the Ended it posts is where the lane is joined, recorded and counted. Mutex guards
 * the queue, setup and counts, WatcherMutex the watcher and Busy.
 */
#include "Station.h"

#include "Format.h"
#include "Image.h"
#include "PortList.h"
#include "Record.h"
#include "Rfc2217Line.h"

namespace kiv::station {

void TStationSummary::TCounts::Add(TLaneVerdict v) {
  ++Runs;
  switch (v) {
    case TLaneVerdict::Pass:
      ++Passed;
      break;
    case TLaneVerdict::Fail:
      ++Failed;
      break;
    case TLaneVerdict::Error:
      ++Errors;
      break;
  }
}

TStation::TStation(TStationSetup setup, TLaneEnv env, TLaneSink sink, TRecord record)
    : Setup(setup), Env(std::move(env)), Sink(std::move(sink)), Record(std::move(record)) {
  // Started in the body, not the initializer list: Loop uses Ports, which is declared after Thread
  // and would not be built yet.
  Thread = std::thread([this] { Loop(); });
}

TStation::~TStation() {
  Stop();
}

namespace {

// The watcher tells what is plugged in as it starts within this; a port that comes later was
// plugged after the start, and is run.
constexpr std::chrono::seconds FirstReport{5};

}  // namespace

bool PassedAsNow(const TLastJob& last, const TStationSetup& setup,
                 const std::vector<std::uint8_t>& image) {
  if (last.Run.Verdict != TLaneVerdict::Pass || last.Job != setup.Job) return false;
  // An empty hash, a limits table not known, counts as a different one, so the port is run again.
  if (setup.Job != TJob::Update &&
      (last.PowerIndex != setup.PowerIndex || last.LimitsSha256.empty() ||
       last.LimitsSha256 != setup.Limits.Id.Sha256))
    return false;
  if (setup.Job != TJob::Test) {
    // A forced update writes whatever the programmer runs: it is never done already.
    if (setup.Force) return false;
    const TBiosInfo info = UnscrambleRecord(image.data(), image.size());
    if (last.ImageVersion != info.Version ||
        last.ImageInfo != results::CleanText(Text16(info.ProgInfo)) ||
        last.ImageEndOffset != info.EndOffset())
      return false;
  }
  return true;
}

void TStation::Start(std::unique_ptr<TPortWatcher> watcher, std::vector<std::string> leaveAlone) {
  StopWatching();
  {
    std::lock_guard<std::mutex> lock(Mutex);
    LeaveAlone.clear();
    const auto until = std::chrono::steady_clock::now() + FirstReport;
    for (std::string& port : leaveAlone)
      LeaveAlone[std::move(port)] = until;
  }
  // Posted before the watcher starts, so Forget is handled ahead of its first plugs. The other way
  // round, a plug for a port still known would be dropped as a repeat and the port then forgotten.
  Post({TNews::Forget, {}, {}});
  std::lock_guard<std::mutex> lock(WatcherMutex);
  Watcher = std::move(watcher);
  for (const std::string& port : Busy)
    Watcher->SetBusy(port, true);
  Watcher->SetAway([this](const std::string& port, const std::string& why) {
    Post({TNews::Away, port, {}, why});
  });
  Watcher->Start([this](const std::string& port, bool present) { PortChanged(port, present); });
}

void TStation::StopWatching() {
  std::lock_guard<std::mutex> lock(WatcherMutex);
  // Stop may join the watcher's thread while WatcherMutex is held. This works because the
  // callbacks only Post, which takes Mutex; one that took WatcherMutex would hang here.
  if (Watcher) Watcher->Stop();
  Watcher.reset();
}

// Busy is kept up even with no watcher set, as lanes can outlive one and Start tells the next of
// their ports.
void TStation::SetBusy(const std::string& port, bool busy) {
  std::lock_guard<std::mutex> lock(WatcherMutex);
  if (busy)
    Busy.insert(port);
  else
    Busy.erase(port);
  if (Watcher) Watcher->SetBusy(port, busy);
}

void TStation::StopWatchingAndRuns() {
  StopWatching();
  Post({TNews::Interrupt, {}, {}});
}

void TStation::SetSetup(const TStationSetup& setup) {
  std::lock_guard<std::mutex> lock(Mutex);
  Setup = setup;
}

TStationSetup TStation::ChangeSetup(const std::function<void(TStationSetup&)>& change) {
  std::lock_guard<std::mutex> lock(Mutex);
  change(Setup);
  return Setup;
}

void TStation::Stop() {
  StopWatching();
  if (!Thread.joinable()) return;
  Post({TNews::Quit, {}, {}});
  Thread.join();
}

void TStation::Retest(const std::string& port) {
  Post({TNews::Retest, port, {}});
}

void TStation::PortChanged(const std::string& port, bool present) {
  Post({present ? TNews::Plug : TNews::Unplug, port, {}});
}

void TStation::Post(TNews news) {
  {
    std::lock_guard<std::mutex> lock(Mutex);
    Queue.push_back(std::move(news));
  }
  Changed.notify_all();
}

void TStation::WaitIdle() {
  std::unique_lock<std::mutex> lock(Mutex);
  // Handling covers news already off the queue but not finished, and Lanes falls only while a
  // run's Ended is handled, so every result is recorded before this returns.
  Changed.wait(lock, [this] { return Queue.empty() && !Handling && Lanes == 0; });
}

void TStation::WaitHandled() {
  std::unique_lock<std::mutex> lock(Mutex);
  Changed.wait(lock, [this] { return Queue.empty() && !Handling; });
}

TStationSummary TStation::Summary() const {
  std::lock_guard<std::mutex> lock(Mutex);
  return Counts;
}

int TStation::Running() const {
  std::lock_guard<std::mutex> lock(Mutex);
  return Lanes;
}

void TStation::Emit(const std::string& port, TLaneEvent::TKind kind, const std::string& place,
                    const std::string& text) {
  if (!Sink) return;
  TLaneEvent e;
  e.Port = port;
  e.Kind = kind;
  e.Place = place;
  e.Text = text;
  Sink(e);
}

std::string TStation::PlaceOf(const std::string& port) const {
  // A port on a serial server is a place of its own, named as its slot names it.
  if (IsRemotePortName(port)) return port;
  return Env.PlaceOf ? Env.PlaceOf(port) : PortPlace(port);
}

void TStation::StartLane(const std::string& port, TPort& p) {
  TLaneSetup setup;
  {
    std::lock_guard<std::mutex> lock(Mutex);
    // Counted before the lane is made, as Ended takes one off for a lane that failed to start too.
    // Copying under the same lock gives the lane one consistent setup.
    ++Lanes;
    setup = {port,         Setup.Job,          Setup.PowerIndex, Setup.Force,
             Setup.Limits, Setup.NoDowngrade,  Setup.Identity,   Setup.Image,
             Setup.Bundle, Setup.RequireRecord};
  }
  SetBusy(port, true);
  try {
    p.Lane = std::make_unique<TLane>(setup, Env, Sink);
  } catch (const std::exception& e) {
    // A lane that cannot be made still counts as a run: its result goes to the sink here, then
    // through Ended like any other, which records it and frees the port.
    TLaneResult r = FailedBeforeStart(setup, e.what(), Env.Keep);
    if (Sink) {
      TLaneEvent finished;
      finished.Port = port;
      finished.Kind = TLaneEvent::Finished;
      finished.Result = std::make_shared<const TLaneResult>(r);
      Sink(finished);
    }
    Post({TNews::Ended, port, std::move(r)});
    return;
  }
  TLane* lane = p.Lane.get();
  p.Thread = std::thread([this, lane, port] { Post({TNews::Ended, port, lane->Run()}); });
}

void TStation::Loop() {
  bool quitting = false;
  // Stopped with the watching: nothing starts until the next Start forgets what was known.
  bool held = false;
  for (;;) {
    std::unique_lock<std::mutex> lock(Mutex);
    Changed.wait(lock, [this] { return !Queue.empty(); });
    TNews n = std::move(Queue.front());
    Queue.pop_front();
    // Set under the lock that took the news, or a waiter could find the queue empty and nothing
    // being handled in between.
    Handling = true;
    lock.unlock();

    // A port's tile lives from Plugged to Unplugged, and a lane's own events fall between the
    // two: while a lane still runs, its port's Unplugged waits for the lane's end.
    switch (n.Kind) {
      case TNews::Plug: {
        TPort& p = Ports[n.Port];
        if (p.Present) break;
        p.Present = true;
        // Asked now, while the device is there: a programmer back in another USB port under the
        // same name is at another place.
        p.Place = PlaceOf(n.Port);
        // A run still ending starts the next one at its end.
        if (p.Lane || quitting || held) break;
        Emit(n.Port, TLaneEvent::Plugged, p.Place);
        bool done = false;
        {
          std::lock_guard<std::mutex> guard(Mutex);
          if (const auto at = LeaveAlone.find(n.Port); at != LeaveAlone.end()) {
            // A plug handled 3 s after Start is shown without a run, one handled after 6 s is run.
            // The entry goes either way, so only a port's first plug is spared.
            done = std::chrono::steady_clock::now() < at->second;
            LeaveAlone.erase(at);
          }
        }
        if (!done) StartLane(n.Port, p);
        break;
      }
      case TNews::Unplug: {
        {
          std::lock_guard<std::mutex> guard(Mutex);
          LeaveAlone.erase(n.Port);
        }
        auto it = Ports.find(n.Port);
        if (it == Ports.end() || !it->second.Present) break;
        TPort& p = it->second;
        p.Present = false;
        if (p.Lane) {
          // The lane is only told; the entry must stay until Ended, as the lane's thread still
          // uses it. WentAway makes Ended send the Unplugged held back here.
          p.Lane->PortGone();
          p.WentAway = true;
        } else {
          Emit(n.Port, TLaneEvent::Unplugged);
          Ports.erase(it);
        }
        break;
      }
      case TNews::Ended: {
        TPort& p = Ports[n.Port];
        // Joined before the reset, since the thread runs inside the lane through a raw pointer.
        // The watcher gets the port back only once the lane is gone.
        if (p.Thread.joinable()) p.Thread.join();
        p.Lane.reset();
        SetBusy(n.Port, false);
        if (Record) Record(n.Result);
        {
          std::lock_guard<std::mutex> guard(Mutex);
          Counts.All.Add(n.Result.Verdict());
          Counts.BySerial[n.Result.Serial()].Add(n.Result.Verdict());
          --Lanes;
        }
        // A port unplugged and plugged again during its run has WentAway and Present both set: the
        // sink gets Unplugged, then Plugged, and a new run starts. With WentAway alone, the entry
        // is erased.
        if (p.WentAway) {
          p.WentAway = false;
          Emit(n.Port, TLaneEvent::Unplugged);
          if (p.Present && !quitting && !held) {
            // Plugged again while its last run was ending: a run from the top, where it is now.
            Emit(n.Port, TLaneEvent::Plugged, p.Place);
            StartLane(n.Port, p);
          } else if (!p.Present) {
            Ports.erase(n.Port);
          }
        }
        break;
      }
      case TNews::Forget:
        held = false;
        for (auto it = Ports.begin(); it != Ports.end();) {
          // A port whose lane still runs stays known and present, so the new watcher's plug for it
          // starts no second run.
          if (it->second.Lane) {
            ++it;
            continue;
          }
          Emit(it->first, TLaneEvent::Unplugged);
          it = Ports.erase(it);
        }
        break;
      case TNews::Away:
        Emit(n.Port, TLaneEvent::Away, PlaceOf(n.Port), n.Text);
        break;
      case TNews::Retest: {
        const auto it = Ports.find(n.Port);
        if (it == Ports.end() || !it->second.Present || it->second.Lane || quitting || held) break;
        StartLane(n.Port, it->second);
        break;
      }
      case TNews::Interrupt:
        // The lanes end later, through Ended; held keeps plugs and retests from starting new ones
        // until Forget clears it.
        held = true;
        for (auto& [port, p] : Ports)
          if (p.Lane) p.Lane->Stop();
        break;
      case TNews::Quit:
        // Runs under way end at their next stop point and are recorded as interrupted.
        quitting = true;
        for (auto& [port, p] : Ports)
          if (p.Lane) p.Lane->Stop();
        break;
    }

    lock.lock();
    Handling = false;
    // Each lane started brings an Ended, so waiting for Lanes to reach 0 leaves no lane thread
    // unjoined when Ports is destroyed; destroying a joinable std::thread ends the process.
    const bool done = quitting && Lanes == 0 && Queue.empty();
    lock.unlock();
    Changed.notify_all();
    if (done) break;
  }
}

}  // namespace kiv::station
