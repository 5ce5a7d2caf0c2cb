#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Lane.h"
#include "RunRecorder.h"

namespace kiv::station {

// Where the finished jobs of a process go: the report file, the JUnit file, the store of
// results, the station's JSON lines, the console's closing lines. Built once per process from its
// options, before any programmer is touched.
class TSink {
 public:
  virtual ~TSink() = default;
  // Before the first run: nullopt when this sink can take what is to come, else the reason.
  virtual std::optional<std::string> Check() { return std::nullopt; }
  // A job has ended. The sinks take one job at a time, in the order the jobs ended, on the thread
  // that ran it (or the station's); none may sit on it for long.
  virtual void JobEnded(const TLaneResult& result) = 0;
  // No further job comes: all of them, and the exit status they amount to. false when what this
  // sink was to keep is lost (a report that could not be written).
  virtual bool Finish(const std::vector<TLaneResult>& all, int exitStatus) {
    (void)all;
    (void)exitStatus;
    return true;
  }
};

// The sinks of a process, in the order they were added.
class TSinks {
 public:
  void Add(std::unique_ptr<TSink> sink) { Items.push_back(std::move(sink)); }
  // The first sink's reason not to start, or nullopt.
  std::optional<std::string> Check();
  void JobEnded(const TLaneResult& result);
  // Every sink finishes, whatever an earlier one said; false when any lost its part.
  bool Finish(const std::vector<TLaneResult>& all, int exitStatus);

 private:
  std::mutex Lock;
  std::vector<std::unique_ptr<TSink>> Items;
};

// Hands every run of a job to a keeper of runs (the store of results). The keeper must not block:
// one that writes to a database does so on a thread of its own.
class TKeeperSink final : public TSink {
 public:
  explicit TKeeperSink(TRunRecorder& keeper) : Keeper(keeper) {}
  std::optional<std::string> Check() override { return Keeper.Unusable(); }
  void JobEnded(const TLaneResult& result) override;

 private:
  TRunRecorder& Keeper;
};

}  // namespace kiv::station
