#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Clock.h"
#include "JobRecord.h"
#include "Limits.h"
#include "Outcome.h"
#include "RunEvents.h"
#include "SerialLine.h"

namespace kiv::station {

// What a lane does with the programmer on its port is a TJob, the verdict a technician reads from
// across the bench a TLaneVerdict (both Outcome.h).
using kiv::LaneVerdictName;
using kiv::TLaneVerdict;

// One job on one port, as it ended. The outcomes are the runs' own; an update+test job carries
// both, and no test when the update failed. Record is the job's record, made once as the job
// ended: every report and every keeper reads it, never the outcomes again.
struct TLaneResult {
  std::string Port;
  TJob Job = TJob::Test;
  std::optional<TUpdateOutcome> Update;
  std::optional<TTestOutcome> Test;
  std::int64_t DurationMs = 0;  // the whole job on the lane's clock
  std::shared_ptr<const TJobRecord> Record;

  std::string Serial() const;  // empty when the programmer never named itself
  TLaneVerdict Verdict() const;
  // The worst exit status of its runs (ExitStatus.h); a run that had to be kept and was kept
  // nowhere counts as not recorded.
  int ExitStatus() const;
  // The failure text of the run that failed, as its dialog shows it; empty otherwise.
  std::string FailureText() const;
  // The port's cause of that failure in words, where the lane could tell one.
  std::optional<std::string> FailureCause() const;
  // Labels of the pins that failed, as the window shows them ("MISO: 0.0V/0.0V").
  std::vector<std::string> FailingPins() const;
};

// The worst exit status of a set of lanes: interrupted over failed over errors found over done.
int WorstExitStatus(const std::vector<TLaneResult>& results);

// What a lane shows while it runs. Delivered on the lane's own thread: a sink shared by several
// lanes takes care of its own locking. A value that may be handed on to another thread.
struct TLaneEvent {
  enum TKind {
    Started,   // Text: the job's name
    Run,       // Event: what the lane's run told (all but its window's pumps)
    Finished,  // Result
    // The station's news of the port itself: a lane's tile lives from Plugged to Unplugged.
    Plugged,
    Unplugged,
    // A slot's port that the station has to ask for (one on a serial server) is away: Text why,
    // in words, "" once it answers again; Place its slot's place.
    Away,
  };
  std::string Port;
  TKind Kind = Run;
  std::string Text;
  std::string Place;  // Plugged: where the port sits (PortPlace), which names its slot
  TRunEvent Event;
  std::shared_ptr<const TLaneResult> Result;  // Finished only
};
using TLaneSink = std::function<void(const TLaneEvent&)>;

struct TLaneSetup {
  std::string Port;
  TJob Job = TJob::Test;
  int PowerIndex = 0;                    // 0: 3.3 V, 1: 5 V
  bool Force = false;                    // write the firmware even when the versions are equal
  TLimitTable Limits = BuiltInLimits();  // what a test judges by
  bool NoDowngrade = false;              // leave a programmer with newer firmware as it is
  TRunIdentity Identity = {};
  // The image an update writes; null: the environment's (ImageSource).
  std::shared_ptr<const std::vector<std::uint8_t>> Image = {};
  // The signed bundle the job runs under, stamped on its runs; nullopt: none.
  std::optional<TBundleId> Bundle = {};
  // Each run of the job must be kept (the bundle's policy), besides what the pipeline requires.
  bool RequireRecord = false;
};

// Where a lane gets its clock, its line and the carried image. Each call makes a new object that
// the lane alone uses, so lanes share nothing that changes. The line is made after the clock and
// may keep it (an in-process stand-in answers on the lane's clock).
struct TLaneEnv {
  std::function<std::unique_ptr<TClock>()> MakeClock;
  std::function<std::unique_ptr<TSerialLine>(const std::string& port, TClock& clock)> MakeLine;
  std::function<std::vector<std::uint8_t>()> ImageSource;
  // Asked by every lane's run at its stop points besides its own stop (an interrupt, say).
  std::function<bool()> StopRequested;
  // Asked at every read and write of a lane's port: true once the port is to be left at once (a
  // second interrupt has given it back). The run ends there, as interrupted. Empty: never.
  std::function<bool()> EndNow;
  // Whether a port is one of the built-in stand-ins rather than a serial port of the system,
  // whose failures can be explained from what the system says of it. Empty: none is.
  std::function<bool(const std::string& port)> Simulated;
  // Where a port sits, asked once as it is plugged in. Empty: PortPlace (PortList.h).
  std::function<std::string(const std::string& port)> PlaceOf;
  // Sees every frame sent and every answer received (kivprog --trace). Empty: nothing is traced.
  std::function<void(bool sent, const std::uint8_t* data, std::size_t count)> Trace;
  // Takes each job's runs as its record is made (the job pipeline's keeper). Empty: kept nowhere.
  TKeep Keep;
};

// One programmer's run on its own port, line, link, clock, workbench and view. Run blocks the
// calling thread until the job ends; PortGone may be called from any thread meanwhile.
class TLane {
 public:
  TLane(TLaneSetup setup, const TLaneEnv& env, TLaneSink sink);
  ~TLane();
  TLane(const TLane&) = delete;
  TLane& operator=(const TLane&) = delete;

  TLaneResult Run();
  // The port has disappeared: from now on the line fails as an unplugged device's does, so the
  // run ends with its failure text at its next read or write rather than at a time-out.
  void PortGone();
  // Ends the run at its next stop point, quietly: its outcome says Interrupted.
  void Stop();
  const TLaneSetup& Setup() const { return LaneSetup; }

 private:
  class TGuardedLine;

  TLaneSetup LaneSetup;
  TLaneSink Sink;
  const TLaneEnv Env;  // a copy: the lane may outlive whatever it was made from
  std::unique_ptr<TClock> Clock;
  std::unique_ptr<TGuardedLine> Line;
  std::atomic<bool> StopFlag{false};
};

// A lane that could not even be set up (no line for its port) ends like a run that failed before
// its first step, and is recorded as one.
TLaneResult FailedBeforeStart(const TLaneSetup& setup, const std::string& text, const TKeep& keep);

// Runs one lane per setup, each in a thread of its own, and returns when all have ended: the
// results in the order of the setups.
std::vector<TLaneResult> RunLanes(const std::vector<TLaneSetup>& setups, const TLaneEnv& env,
                                  const TLaneSink& sink);

// Two names that reach the same port (a by-id link and its device, say), or nullopt.
std::optional<std::pair<std::string, std::string>> FindSamePort(
    const std::vector<std::string>& ports);

}  // namespace kiv::station
