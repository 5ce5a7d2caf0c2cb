#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Outcome.h"
#include "Record.h"

namespace kiv::station {

// What a job left behind, made once when it ends and never changed after: its runs in the order
// they ran (an update before its test), each as the store keeps it, with the run id, who ran it
// where and for what, the limits, the image, the failure's cause and, where recording is
// required, whether it was kept. The console, every sink, the tiles and the windows read this one
// object.
struct TJobRecord {
  std::vector<results::TRunRecord> Runs;

  // Where recording is required: false when any run was kept nowhere. nullopt otherwise.
  std::optional<bool> Recorded() const;
};

// Hands a job's runs to the keeper before their record is made; where recording is required (by
// the process, or by the job: mustKeep) it says in each run whether it was kept
// (TRunRecord::Recorded), within its bound.
using TKeep = std::function<void(std::vector<results::TRunRecord>& runs, bool mustKeep)>;

// The one place where a job's outcomes become its record: update first, then test, as a job runs
// them. context fills what the outcomes leave empty (the station's name, the operator).
std::shared_ptr<const TJobRecord> MakeJobRecord(const std::optional<TUpdateOutcome>& update,
                                                const std::optional<TTestOutcome>& test,
                                                const results::TRunContext& context,
                                                const TKeep& keep, bool mustKeep = false);

}  // namespace kiv::station
