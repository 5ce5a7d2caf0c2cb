#include "UnderBundle.h"

namespace kiv::station {

TStationSetup UnderBundle(TStationSetup base, const fleet::TVerifiedBundle& bundle) {
  const fleet::TPolicies& p = bundle.Policies();
  base.Job = p.Job;
  base.PowerIndex = p.PowerIndex;
  base.NoDowngrade = p.NoDowngrade;
  base.Limits = bundle.Limits;
  base.Image = bundle.Image;
  base.Bundle = bundle.Id();
  return base;
}

TLaneSetup UnderBundle(TLaneSetup base, const fleet::TVerifiedBundle& bundle) {
  const fleet::TPolicies& p = bundle.Policies();
  base.PowerIndex = p.PowerIndex;
  base.NoDowngrade = p.NoDowngrade;
  base.Limits = bundle.Limits;
  base.Image = bundle.Image;
  base.Bundle = bundle.Id();
  return base;
}

}  // namespace kiv::station
