#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Keeper.h"
#include "Lane.h"
#include "RunRecorder.h"

namespace kiv::station {

// Where the finished jobs of a process go: the report file, the JUnit file, the station's JSON
// lines, the console's closing lines. Built once per process from its options, before any
// programmer is touched. Each reads the job's record and nothing else of the run.
class TSink {
 public:
  virtual ~TSink() = default;
  // What it is, as a failure at its edge names it ("the JUnit report", "the console").
  virtual std::string Name() const = 0;
  // Before the first run: nullopt when this sink can take what is to come, else the reason.
  virtual std::optional<std::string> Check() { return std::nullopt; }
  // A job has ended. The sinks take one job at a time, in the order the jobs ended, on the thread
  // that ran it; none may sit on it for long.
  virtual void JobEnded(const TLaneResult& result) = 0;
  // No further job comes: all of them, and the exit status they amount to. false when what this
  // sink was to keep is lost (a report that could not be written).
  virtual bool Finish(const std::vector<TLaneResult>& all, int exitStatus) {
    (void)all;
    (void)exitStatus;
    return true;
  }
  // Whether the caller was promised what it writes (a report file asked for): losing it to a
  // failure of its own loses the command's verdict for the caller.
  virtual bool Owed() const { return false; }
};

using TSay = std::function<void(const std::string& line)>;

// The workbench's settings file, beside this executable: kivprog and Kiv_Station beside Kiv_Tool_
// find the same file, and so the same store, installed or portable.
std::string WorkbenchSettingsFile();

// The sinks of a process, in the order they were added. Each is called at its edge: whatever one
// throws is said once, with its name, and changes nothing for the others, for the verdicts or for
// the exit status.
class TSinks {
 public:
  explicit TSinks(TSay say = {}) : Say(std::move(say)) {}
  void Add(std::unique_ptr<TSink> sink) { Items.push_back(std::move(sink)); }
  // The first sink's reason not to start, or nullopt.
  std::optional<std::string> Check();
  void JobEnded(const TLaneResult& result);
  // Every sink finishes, whatever an earlier one said; false when a report owed was lost.
  bool Finish(const std::vector<TLaneResult>& all, int exitStatus);

 private:
  void Failed(const TSink& sink, const char* what);

  TSay Say;
  std::mutex Lock;
  std::vector<std::unique_ptr<TSink>> Items;
  std::set<const TSink*> Said;
};

// What a process's pipeline is made of, its settings read: where runs are kept, whether each must
// be, and who runs where and for what.
struct TPipelineParts {
  std::string StoreLocation;  // a file or a postgresql:// URI; empty: recording is off
  bool RecordRequired = false;
  TRunIdentity Identity;                        // the options', its empty parts from the settings
  std::unique_ptr<results::TRunKeeper> Keeper;  // null: recording is off
  TSay Say;                                     // a line about keeping or a sink, to whoever reads
};

// The job pipeline of a process, the same for kivprog, Kiv_Station and Kiv_Tool_: each job's runs
// are handed to the keeper as the lane makes the job's record (and, where recording is required,
// the lane waits within CommitBound for the keeper's answer, so the record says whether each run
// was kept); then the record goes to every sink, each guarded at its edge.
class TJobPipeline {
 public:
  explicit TJobPipeline(TPipelineParts parts);
  // The keeper finishes (bounded) if Close was not called.
  ~TJobPipeline();
  TJobPipeline(const TJobPipeline&) = delete;
  TJobPipeline& operator=(const TJobPipeline&) = delete;

  void Add(std::unique_ptr<TSink> sink) { Sinks.Add(std::move(sink)); }
  // Before any programmer is touched: nullopt when every run can go where it is to go, else the
  // reason (a store that cannot be used, required recording without a store, a sink's own).
  std::optional<std::string> Check();

  // For a lane's environment (TLaneEnv::Keep): hands a job's runs to the keeper, and where
  // recording is required (here, or by the job) waits for its answers and writes them into the
  // runs.
  TKeep Keeping();
  // A job has ended: to every sink.
  void JobEnded(const TLaneResult& result);
  // Waits until the keeper has committed every run of the job, at most bound in all (a program
  // about to end at once keeps its runs and does nothing else).
  void WaitKept(const TJobRecord& job, std::chrono::milliseconds bound);
  // No further job comes; false when a report owed was lost.
  bool Finish(const std::vector<TLaneResult>& all, int exitStatus) {
    return Sinks.Finish(all, exitStatus);
  }
  // The keeper finishes with what it was handed, bounded; hurry: a signal ended the program.
  void Close(bool hurry);

  const std::string& StoreLocation() const { return Parts.StoreLocation; }
  bool RecordRequired() const { return Parts.RecordRequired; }
  const TRunIdentity& Identity() const { return Parts.Identity; }
  results::TRunKeeper* Keeper() const { return Parts.Keeper.get(); }
  // Whether every job that ended so far had its runs kept, where recording is required.
  bool AllKept() const { return !NotKept; }

  // How long a job's end waits for its runs' commits: the spool's busy wait, then the server's
  // connection and answer when the spool refuses.
  static constexpr std::chrono::milliseconds CommitBound{15'000};

 private:
  void KeepRuns(std::vector<results::TRunRecord>& runs, bool mustKeep);

  TPipelineParts Parts;
  TSinks Sinks;
  std::atomic<bool> NotKept{false};
  std::once_flag SaidKeeper;
  bool Closed = false;
};

// The window's runs into a pipeline (Kiv_Tool_): each run the window finished is a job of its
// own, its record made here with the pipeline's identity and kept as a lane's would be.
class TWindowRuns final : public TRunRecorder {
 public:
  explicit TWindowRuns(TJobPipeline& pipeline) : Pipeline(pipeline) {}
  std::optional<std::string> Record(const TTestOutcome& outcome) override;
  std::optional<std::string> Record(const TUpdateOutcome& outcome) override;

 private:
  TJobPipeline& Pipeline;
};

}  // namespace kiv::station
