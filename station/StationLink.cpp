#include "StationLink.h"

#include "Record.h"
#include "StationFleet.h"

namespace kiv::station {

results::THeartbeat BeatOf(const TMetrics& metrics, const TStationLinkSetup& setup) {
  const TMetrics::TNow now = metrics.Now();
  return results::THeartbeat{.Station = setup.Station,
                             .Host = results::HostName(),
                             .ProgramVersion = results::ThisProgramVersion(),
                             .Bundle = now.Bundle,
                             .BundleVersion = now.BundleVersion,
                             .Group = setup.Group,
                             .Plugged = now.Plugged,
                             .Busy = now.Busy,
                             .Backlog = now.Backlog,
                             .LastRunId = now.LastRunId,
                             .LastVerdict = now.LastVerdict,
                             .LastRunMs = now.LastRunMs,
                             .StartedMs = setup.StartedMs};
}

results::TRollout RolloutOf(const TStationLinkSetup& setup) {
  results::TRollout rollout;
  fleet::TBundleGate* gate = setup.Gate;
  if (!gate || setup.Group.empty()) return rollout;
  rollout.Group = setup.Group;
  rollout.Station = setup.Station;
  rollout.Running = [gate] {
    results::TRelease running;
    if (const auto bundle = gate->Running()) {
      const TBundleId id = bundle->Id();
      running.Name = id.Name;
      running.Version = id.Version;
      running.Sha256 = id.Sha256;
    }
    return running;
  };
  rollout.Offer = [setup](const results::TRelease& release,
                          const std::string& file) -> std::optional<results::TAuditEntry> {
    const auto offer = fleet::OfferAndKeepBytes(*setup.Gate, file, setup.SettingsFile, setup.Say);
    results::TAuditEntry row{.Station = setup.Station,
                             .Group = release.Group,
                             .Bundle = release.Name,
                             .Version = release.Version,
                             .Sha256 = release.Sha256};
    if (offer.Result == fleet::TBundleGate::TOffer::Applied && offer.Bundle) {
      const TBundleId id = offer.Bundle->Id();
      if (setup.Metrics) setup.Metrics->SetBundle(id.Name, id.Version);
      if (setup.Apply) setup.Apply(offer.Bundle);
      if (setup.Say)
        setup.Say("bundle " + results::BundleNameAndVersion(id.Name, id.Version) +
                  " from the central store runs from the next job on");
      row.Kind = results::TAuditKind::Applied;
      row.Sha256 = id.Sha256;
      return row;
    }
    if (offer.Result == fleet::TBundleGate::TOffer::Refused && offer.New && offer.Refusal) {
      row.Kind = results::TAuditKind::Refused;
      row.Detail =
          std::string(fleet::RefusalKindName(offer.Refusal->Kind)) + ": " + offer.Refusal->Why;
      return row;
    }
    return std::nullopt;
  };
  return rollout;
}

std::unique_ptr<TCentralLink> LinkStation(const TJobPipeline& pipeline, TStationLinkSetup setup) {
  results::TRollout rollout = RolloutOf(setup);
  TSay say = setup.Say;
  return LinkToCentral(
      pipeline, [setup = std::move(setup)] { return BeatOf(*setup.Metrics, setup); },
      std::move(say), std::move(rollout));
}

}  // namespace kiv::station
