#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Record.h"
#include "RunRecorder.h"
#include "Store.h"

namespace kiv::results {

// Keeps runs in the store on a thread of its own: a run hands its outcome over and goes on at
// once, whatever the database does meanwhile, so a slow store never delays a plug event, another
// lane or the report. One per process, so the process has one connection to the store.
class TRecorderThread final : public TRunRecorder {
 public:
  // Called on the recording thread with the line to show when a run could not be kept.
  using TSay = std::function<void(const std::string& line)>;

  // location: a file name or a postgresql:// URI; empty: recording is off.
  TRecorderThread(std::string location, TSay say, TStoreOptions options = {},
                  TRunContext context = {});
  // Closes with the default bound.
  ~TRecorderThread() override;
  TRecorderThread(const TRecorderThread&) = delete;
  TRecorderThread& operator=(const TRecorderThread&) = delete;

  bool Enabled() const { return !Location.empty(); }

  // Queue the run and return at once: nullopt, always. A failure is said through TSay.
  std::optional<std::string> Record(const TTestOutcome& outcome) override;
  std::optional<std::string> Record(const TUpdateOutcome& outcome) override;

  // Waits until every run handed over is written or has failed, at most bound. Returns how many
  // were still waiting when the bound ran out (their lines are said); the thread is then left to
  // finish alone and nothing more is accepted.
  std::size_t Close(std::chrono::milliseconds bound = DefaultBound);
  static constexpr std::chrono::milliseconds DefaultBound{30'000};

 private:
  struct TShared;
  void Queue(TRunRecord record);

  std::string Location;
  TRunContext Context;
  std::shared_ptr<TShared> Shared;
};

}  // namespace kiv::results
