#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Store.h"

namespace kiv::results {

// The spool: when the store is a PostgreSQL server, each run is committed first to a SQLite
// database beside the settings file, and forwarded from there, oldest first. The server being
// down, refusing or stalled then never loses a run nor holds one up.

// The spool's file name, in the folder of the settings file (where the default store lives too).
inline constexpr const char* SpoolFileName = "Kiv-Spool.db";
std::string SpoolPath(const std::string& settingsFile);

// How a spool's runs go to the central store: committed there, then taken out of the spool. A
// run is taken out only after the central commit; one forwarded twice (the program killed
// between the two) is found there by its run id and kept once.
struct TForwarded {
  std::int64_t Forwarded = 0;  // runs committed centrally by this pass
  // Runs the central store held already, the same (another forwarder's, or one killed between
  // the two commits): taken out of the spool, not counted as forwarded.
  std::int64_t Repeats = 0;
  // Run ids the central store holds another run of: it keeps the first, and the spool's is
  // taken out. Each is said once, by whoever made the pass.
  std::vector<std::string> Conflicts = {};
  std::int64_t Left = 0;  // runs still waiting for this central store afterwards
  // Runs of the spool's older form, without a destination, taken as meant for this one.
  std::int64_t Claimed = 0;
  // Runs that wait for other central stores, by destination: never sent here.
  std::vector<std::pair<std::string, std::int64_t>> Elsewhere = {};
  std::optional<std::string> Failure = {};  // why the pass ended early (the central store's reason)
};

// How the spool is opened for recording into it: made when missing, and waiting a little longer
// than a store for the forwarder's short removals. Its checkpoints are the recorder's (TRecorder
// makes them on a thread of its own).
TStoreOptions SpoolOptions(TStoreOptions o);

// How a forwarder opens the spool (o: as it is opened for recording). Its commits (runs taken out,
// runs claimed) are not waited for on the disk: one lost in a power cut leaves runs in the spool
// that the central store holds already, which the next pass finds there by their run ids. The
// spool stays whole, and a recorder's commit, synced, takes everything the log held before it to
// the disk with it. A removal then holds the spool's write lock, which the recorder waits for,
// for the time of its statements only; and they carry no checkpoint.
TStoreOptions ForwarderOptions(TStoreOptions o);

// One pass over everything that waits for central, whose TStore::Destination is destination;
// stop (may be empty) ends it between two batches of runs. Throws EStore only for the spool itself;
// a central failure ends the pass with Failure set.
TForwarded ForwardSpool(TStore& spool, TStore& central, const std::string& destination,
                        const std::function<bool()>& stop = {});

// What waits in the spool for destination (Left) and for other stores (Elsewhere), without
// forwarding anything.
TForwarded WhatWaits(TStore& spool, const std::string& destination);

// The line said of the runs of the spool's older form when a central store takes them.
std::string ClaimedLine(const std::string& spool, const std::string& central, std::int64_t runs);
// The line said of the runs that wait in the spool for another central store than central.
std::string ElsewhereLine(const std::string& spool, const std::string& destination,
                          std::int64_t runs);

// The line said of a run that went into the spool while the central store takes none.
std::string OnlySpooledLine(const std::string& spool, const std::string& central);

// The line said of a run the central store holds another run of, under the same run id.
std::string ConflictLine(const std::string& central, const std::string& runId);

// The line said when a program ends before the central store took what waits for it.
std::string LeftWaitingLine(const std::string& spool, const std::string& central, std::int64_t runs,
                            const std::string& bound);

// The line said when the central store does not take what waits.
std::string SpoolFailureLine(const std::string& spool, const std::string& central,
                             const std::string& reason);

}  // namespace kiv::results
