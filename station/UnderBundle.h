#pragma once

#include <optional>
#include <string>

#include "Lane.h"
#include "Pipeline.h"
#include "Station.h"
#include "Verify.h"

namespace kiv::station {

// What a station runs under a verified bundle: its job, supply, limits table, image, downgrade
// rule and whether each run must be kept, and its id on every run. The rest (force, identity)
// stays as base has it. Applied between jobs, all of it counts from the next job on.
TStationSetup UnderBundle(TStationSetup base, const fleet::TVerifiedBundle& bundle);
// The same for one lane of kivprog test or update: the command's job stays.
TLaneSetup UnderBundle(TLaneSetup base, const fleet::TVerifiedBundle& bundle);

// Why the pipeline cannot run a bundle that requires each run's record (recording is off), or
// nullopt; bundle null: none.
std::optional<std::string> BundleRecordProblem(const fleet::TVerifiedBundle* bundle,
                                               const TJobPipeline& pipeline);

}  // namespace kiv::station
