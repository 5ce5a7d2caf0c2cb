#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "IniFile.h"
#include "Outcome.h"
#include "Record.h"
#include "RunIdentity.h"
#include "RunRecorder.h"
#include "Store.h"

namespace kiv::results {

namespace db {
class TConnection;
}

// Writes every finished run into the store named by a setting or an option. Recording never
// throws and never changes a run's outcome: a failure comes back as one line for the status bar,
// the debug log or standard error, naming the store and the reason, and the record is either
// wholly in the store or not at all.
//
// One recorder may serve several lanes at once (calls are serialised); the database is opened on
// the first record and kept open, and opened afresh after a failure.
//
// A SQLite store's checkpoints (copying its log back into the file) are made on a thread of the
// recorder's own, with a connection of its own, after the commits: a commit never carries one,
// and the log, checkpointed soon after each commit, is written again from its start rather than
// grown (a commit that grows a file waits on the disk for the file's new size as well).
class TRecorder : public TRunRecorder {
 public:
  // location: a file name or a postgresql:// URI; empty: recording is off. context: the station
  // and program version written with every record (empty parts: host name, this build).
  explicit TRecorder(std::string location, TStoreOptions options = {}, TRunContext context = {});
  ~TRecorder() override;

  bool Enabled() const { return !Location.empty(); }
  const std::string& Where() const { return Location; }

  // nullopt when recorded or off; otherwise the line to show.
  std::optional<std::string> Record(const TTestOutcome& outcome) override;
  std::optional<std::string> Record(const TUpdateOutcome& outcome) override;
  std::optional<std::string> Record(const TRunRecord& record);
  // The same, with a run whose run id the store held already told apart from a failure.
  struct TKeeping {
    std::optional<std::string> Failure;  // not kept: the line to show
    std::optional<std::string> Repeat;   // its run id was there already: the line to show
  };
  TKeeping Keep(const TRunRecord& record);

  // The id of the last record written, 0 before the first.
  std::int64_t LastId() const { return Last; }

 private:
  std::string Location;
  TStoreOptions Options;
  TRunContext Context;
  std::unique_ptr<TStore> Store;
  std::mutex Lock;
  std::int64_t Last = 0;

  // The checkpoints of a SQLite store's log, on a thread of their own with a connection of
  // their own, both made with the store's connection; woken by a commit that leaves the log at
  // CheckpointPages or more.
  void Checkpoints();
  static constexpr int CheckpointPages = 100;
  bool CheckpointsApart = false;
  std::unique_ptr<db::TConnection> Tidier;  // the checkpoints' thread's
  std::atomic<std::uint64_t> Commits{0};
  std::mutex DueLock;
  std::condition_variable DueChanged;
  bool Due = false;
  std::atomic<bool> Ending{false};
  std::thread Checkpointer;
};

// The line shown when a record could not be written.
std::string FailureLine(const std::string& location, const std::string& reason);
// The line shown when the store held a run of that run id already (kept: Repeat or Conflict).
std::string RepeatLine(const std::string& location, const std::string& runId, TKept kept);

// The settings file's section and key that name the store.
inline constexpr const char* SettingsSection = ResultsSection;
inline constexpr const char* SettingsKey = "Database";
// [RESULTS] RequireRecord=1 (or true, yes, on): a run kept nowhere ends with its own exit status.
inline constexpr const char* RequireRecordKey = "RequireRecord";
bool RequireRecordSetting(const TIniFile& settings);
// The store's file name beside the settings file, when the setting is absent.
inline constexpr const char* DefaultFileName = "Kiv-Results.db";

// Where the records go, given the settings file's path and the setting's value (nullopt when
// the key is absent): the value as it stands (empty: off), else the default file beside the
// settings file.
std::string Location(const std::string& settingsFile, const std::optional<std::string>& setting);
// The same from the settings in memory.
std::string Location(const TIniFile& settings);
// How a program records: its own folder (the settings file's) is made when the store is to be
// created there.
TStoreOptions OwnStoreOptions(const std::string& settingsFile);

}  // namespace kiv::results
