#pragma once

// A station's side of the central store, the same for kivprog station and Kiv_Station: its
// heartbeat from its metrics, its audit rows, and, for a station of a group with trusted keys, the
// bundles released to it, checked by its gate, kept beside its settings and handed to the station
// to run from its next job on. GUI-free; the link's own thread does the waiting (TCentralLink).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "MakePipeline.h"
#include "Metrics.h"
#include "StationFleet.h"
#include "Verify.h"

namespace kiv::station {

struct TStationLinkSetup {
  std::string Station = {};       // its name, as its beats, its audit rows and a canary name it
  std::string Group = {};         // its station group; empty: none, nothing is taken
  std::string SettingsFile = {};  // whose folder keeps the last bundle verified
  // The gate every bundle passes; null (no keys trusted): nothing is taken from the central store.
  fleet::TBundleGate* Gate = nullptr;
  // What the beats tell (and the metrics page shows of a bundle taken); outlives the link.
  TMetrics* Metrics = nullptr;
  std::int64_t StartedMs = 0;
  // A beat or row not written, a bundle refused or taken: a line for the station's log.
  TSay Say = {};
  // A bundle the gate took, handed over on the link's thread: the station runs it from its next
  // job on (a run under way keeps the bundle it started under). It must answer at once.
  std::function<void(const std::shared_ptr<const fleet::TVerifiedBundle>& bundle)> Apply = {};
};

// The link where the pipeline keeps its runs on a PostgreSQL server, else null (LinkToCentral).
// Its first rows tell how the keys the gate trusts changed since the station last recorded them
// beside its settings (key-added, key-removed, each with the key's id and SHA-256); they are
// recorded anew once the store took those rows, so a change a store away did not take is told
// again at the next start. The keys are read as the station starts, so a change counts from then.
std::unique_ptr<TCentralLink> LinkStation(const TJobPipeline& pipeline, TStationLinkSetup setup);

// The station's beat as its metrics tell it now.
results::THeartbeat BeatOf(const TMetrics& metrics, const TStationLinkSetup& setup);

// The audit rows of a change of the trusted keys, the removed first.
std::vector<results::TAuditEntry> TrustRows(const fleet::TTrustChange& change,
                                            const TStationLinkSetup& setup);

// How the station takes what is released to its group: the gate checks it, a bundle taken is
// kept, shown on the metrics and applied; the audit row of either (applied, refused once).
results::TRollout RolloutOf(const TStationLinkSetup& setup);

}  // namespace kiv::station
