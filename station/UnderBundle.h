#pragma once

#include "Lane.h"
#include "Station.h"
#include "Verify.h"

namespace kiv::station {

// What a station runs under a verified bundle: its job, supply, limits table, image and
// downgrade rule, and its id on every run. The rest (force, identity) stays as base has it.
// Requiring the record is the pipeline's (TPolicies::RequireRecord).
TStationSetup UnderBundle(TStationSetup base, const fleet::TVerifiedBundle& bundle);
// The same for one lane of kivprog test or update: the command's job stays.
TLaneSetup UnderBundle(TLaneSetup base, const fleet::TVerifiedBundle& bundle);

}  // namespace kiv::station
