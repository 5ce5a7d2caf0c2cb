#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CentralFacts.h"
#include "DayCounts.h"
#include "Pipeline.h"

namespace kiv::station {

// What a program tells its pipeline; the rest comes from the settings file.
struct TPipelineSetup {
  // The settings file that names the store ([RESULTS] Database), requires recording
  // ([RESULTS] RequireRecord) and names the station, operator and order. Empty: the workbench's
  // (WorkbenchSettingsFile).
  std::string SettingsFile;
  // --db: replaces the setting; empty turns recording off.
  std::optional<std::string> Db;
  bool RequireRecord = false;  // --require-record, besides the setting
  TRunIdentity Identity;       // the options'; their empty parts come from the settings
  // Said on the keeper's thread or a lane's: a run not kept, a sink that failed.
  TSay Say;
  // Said for each run that reached only the spool while the central store takes none; empty:
  // not said.
  TSay SayOnlySpooled;
  // Turns true on an interrupt: the keeper's last forwarding pass at the end is then given up at
  // once. Empty: it runs its bound.
  std::function<bool()> EndWaiting;
};

// The one pipeline of a process: the settings read, the keeper made (on a thread of its own, with
// one connection; with a PostgreSQL store through the spool beside the settings file).
std::unique_ptr<TJobPipeline> MakeJobPipeline(TPipelineSetup setup);

// Where runs are kept: --db's value when given (empty: recording off), else the setting
// [RESULTS] Database of the settings file, else the file Kiv-Results.db beside it. settingsFile
// empty: the workbench's.
std::string StoreLocation(const std::optional<std::string>& db,
                          const std::string& settingsFile = {});

// Today's figures of the pipeline's station, by its name (else the host's), as its boards count
// them: the runs of the local day that its store holds (and, before a central store, its spool),
// read once here, then every run shown. Without a store, or in a build without one, from nothing.
// problem: why a store could not be read, where one could not.
std::unique_ptr<TCountSource> TodayCounts(const TJobPipeline& pipeline,
                                          const std::string& settingsFile = {},
                                          std::optional<std::string>* problem = nullptr);

// A password given on the command line is there for every user of the machine to read (ps,
// /proc): said once, with the ways that keep it off.
void WarnOfPasswordOnCommandLine(const std::optional<std::string>& db, const TSay& say);

// A station's link to the central store: its heartbeat every 10 s and its audit rows, written on a
// thread of its own with a connection of its own, so neither ever waits for a run nor holds one
// up (results/Heartbeat.h). Its end waits a moment for a beat under way and no longer.
class TCentralLink {
 public:
  virtual ~TCentralLink() = default;
  // Never waits: the row goes before the next beat. written: called on the link's thread once
  // the store took the row, never after the link's end.
  virtual void Audit(const results::TAuditEntry& entry, std::function<void()> written = {}) = 0;
};

// What the station is and does now; asked on the link's thread, it must answer at once.
using TBeatSource = std::function<results::THeartbeat()>;

// Where the pipeline keeps its runs on a PostgreSQL server: the link to it, the first beat at
// once. Null where runs go to a SQLite file (one station's, no fleet), nowhere, or where the build
// has no store. say: a beat or row the store did not take, once until it takes them again.
// rollout: where the station has a group, how it takes what is released to it.
std::unique_ptr<TCentralLink> LinkToCentral(const TJobPipeline& pipeline, TBeatSource source,
                                            TSay say, results::TRollout rollout = {});

}  // namespace kiv::station
