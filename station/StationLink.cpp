/*
 * Joins a station to the central store: LinkStation builds the rollout callbacks, works out which
 * trusted keys changed, opens the link with a callback for the beats and hands it the audit rows.
 * The setup is copied into the Offer callback and moved into the beat callback, so each holds its
 * own strings and functions, while Gate and Metrics stay raw pointers that must outlive the
 * callbacks. An offered bundle passes the gate first, and only an applied one reaches the metrics
 * and Apply.
 */
#include "StationLink.h"

#include <utility>
#include <vector>

#include "Record.h"
#include "StationFleet.h"

namespace kiv::station {

results::THeartbeat BeatOf(const TMetrics& metrics, const TStationLinkSetup& setup) {
  // Read once, so that all the metrics values in a beat come from the same Now() call.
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
  // Neither callback is set without a gate and a group, which is why Offer may dereference
  // setup.Gate unchecked.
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
      // The row starts with the hash the release states; an applied bundle replaces it with its
      // own.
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

std::vector<results::TAuditEntry> TrustRows(const fleet::TTrustChange& change,
                                            const TStationLinkSetup& setup) {
  std::vector<results::TAuditEntry> rows;
  // One removed and two added keys give three rows: KeyRemoved, KeyAdded, KeyAdded.
  for (const auto& [kind, keys] : {std::pair{results::TAuditKind::KeyRemoved, &change.Removed},
                                   std::pair{results::TAuditKind::KeyAdded, &change.Added}})
    for (const fleet::TTrustedKey& key : *keys)
      rows.push_back({.Kind = kind,
                      .Station = setup.Station,
                      .Group = setup.Group,
                      .Sha256 = key.Sha256,
                      .Detail = "key " + key.Id});
  return rows;
}

std::unique_ptr<TCentralLink> LinkStation(const TJobPipeline& pipeline, TStationLinkSetup setup) {
  results::TRollout rollout = RolloutOf(setup);
  std::optional<fleet::TTrustChange> keys;
  if (setup.Gate) keys = fleet::TrustChangeSinceRecorded(setup.Gate->Trust(), setup.SettingsFile);
  // Copied, like the rows and say below, before setup is moved into the beat callback.
  const std::string settingsFile = setup.SettingsFile;
  const std::vector<results::TAuditEntry> rows =
      keys ? TrustRows(*keys, setup) : std::vector<results::TAuditEntry>{};
  TSay say = setup.Say;
  // Metrics must be set here: each beat dereferences it, while Offer can do without it.
  auto link = LinkToCentral(
      pipeline, [setup = std::move(setup)] { return BeatOf(*setup.Metrics, setup); },
      std::move(say), std::move(rollout));
  if (!link || rows.empty()) return link;
  // Only the last row carries the callback that records the keys: of three rows, the one at i = 2.
  // Recording sooner could lose the rows still to be written, as the next start would see no
  // change. Rows exist only when keys holds a value, so keys->Now can be read.
  for (std::size_t i = 0; i < rows.size(); ++i)
    link->Audit(
        rows[i], i + 1 < rows.size() ? std::function<void()>{} : [now = keys->Now, settingsFile] {
          // Not recorded: told again at the next start.
          (void)fleet::RecordTrust(now, settingsFile);
        });
  return link;
}

}  // namespace kiv::station
