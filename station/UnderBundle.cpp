#include "UnderBundle.h"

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
  return base;
}

}  // namespace

TStationSetup UnderBundle(TStationSetup base, const fleet::TVerifiedBundle& bundle) {
  base.Job = bundle.Policies().Job;
  return LaneParts(std::move(base), bundle);
}

TLaneSetup UnderBundle(TLaneSetup base, const fleet::TVerifiedBundle& bundle) {
  return LaneParts(std::move(base), bundle);
}

}  // namespace kiv::station
