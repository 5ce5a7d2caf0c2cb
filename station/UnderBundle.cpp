/*
 * Lays a verified bundle over the setup of a station or a lane: a shared template overwrites the
 * fields the bundle decides and keeps the rest, and a separate check tells whether the pipeline
 * meets the bundle's recording rule.
 */
#include "UnderBundle.h"

#include "Record.h"

namespace kiv::station {

namespace {

// What a bundle decides for a lane and for a station alike.
template <class TSetup>
TSetup LaneParts(TSetup base, const fleet::TVerifiedBundle& bundle) {
  const fleet::TPolicies& p = bundle.Policies();
  base.PowerIndex = p.PowerIndex;
  base.NoDowngrade = p.NoDowngrade;
  base.Limits = bundle.Limits;
  base.Image = bundle.Image;
  base.Bundle = bundle.Id();
  base.RequireRecord = p.RequireRecord;
  return base;
}

}  // namespace

TStationSetup UnderBundle(TStationSetup base, const fleet::TVerifiedBundle& bundle) {
  // Set here and not in LaneParts, which also serves lanes, whose job must stay.
  base.Job = bundle.Policies().Job;
  return LaneParts(std::move(base), bundle);
}

TLaneSetup UnderBundle(TLaneSetup base, const fleet::TVerifiedBundle& bundle) {
  return LaneParts(std::move(base), bundle);
}

std::optional<std::string> BundleRecordProblem(const fleet::TVerifiedBundle* bundle,
                                               const TJobPipeline& pipeline) {
  // The null test comes first, as the later ones read the bundle.
  if (!bundle || !bundle->Policies().RequireRecord || pipeline.Keeper()) return std::nullopt;
  return "the bundle " + results::BundleNameAndVersion(bundle->Id().Name, bundle->Id().Version) +
         " requires every run to be recorded, and recording is off (--db '' or an empty setting)";
}

}  // namespace kiv::station
