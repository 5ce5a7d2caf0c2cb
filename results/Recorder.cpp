#include "Recorder.h"

#include <cctype>
#include <filesystem>

#include "Db.h"

namespace kiv::results {

TRecorder::TRecorder(std::string location, TStoreOptions options, TRunContext context)
    : Location(std::move(location)), Options(options), Context(std::move(context)) {
  CheckpointsApart = Options.Checkpoints && !Options.ReadOnly && Enabled() &&
                     !TStore::IsPostgresUri(Location) && !TStore::LooksLikeUri(Location);
  // The writer's commits carry none: the checkpoints' thread makes them.
  if (CheckpointsApart) Options.Checkpoints = false;
}

TRecorder::~TRecorder() {
  {
    std::lock_guard<std::mutex> due(DueLock);
    Ending = true;
  }
  DueChanged.notify_all();
  if (Checkpointer.joinable()) Checkpointer.join();
}

void TRecorder::Checkpoints() {
  // A bare connection: it writes nothing of its own (no schema looked after, no lock taken), it
  // copies the log back. Synced as the store is, so a checkpoint leaves the file whole.
  const auto open = [this] {
    Tidier = db::OpenSqlite(Location, Options.BusyTimeoutMs, false,
                            Options.Durable ? db::TSync::Full : db::TSync::Off, 0);
  };
  try {
    open();  // at once, so the files it holds are held from the first run on
  } catch (const std::exception&) {
  }
  std::unique_lock<std::mutex> lock(DueLock);
  for (;;) {
    DueChanged.wait(lock, [this] { return Due || Ending; });
    if (Ending) return;
    Due = false;
    lock.unlock();
    try {
      if (!Tidier) open();
      // Passive: it waits for no writer and no reader, and one that finds another checkpoint
      // under way leaves the log to that one. Again while runs were committed meanwhile: the log
      // is written again from its start only once a checkpoint took all of it.
      for (std::uint64_t seen = Commits.load() + 1; seen != Commits.load() && !Ending.load();) {
        seen = Commits.load();
        Tidier->Checkpoint();
      }
    } catch (const std::exception&) {
      // Opened afresh when the next commit asks again; meanwhile the log only grows.
      Tidier.reset();
    }
    lock.lock();
  }
}

std::optional<std::string> TRecorder::Record(const TTestOutcome& outcome) {
  if (!Enabled()) return std::nullopt;
  return Record(MakeRecord(outcome, Context));
}

std::optional<std::string> TRecorder::Record(const TUpdateOutcome& outcome) {
  if (!Enabled()) return std::nullopt;
  return Record(MakeRecord(outcome, Context));
}

std::optional<std::string> TRecorder::Record(const TRunRecord& record) {
  TKeeping kept = Keep(record);
  return kept.Failure ? kept.Failure : kept.Repeat;
}

TRecorder::TKeeping TRecorder::Keep(const TRunRecord& record) {
  if (!Enabled()) return {};
  std::lock_guard guard(Lock);
  try {
    if (!Store) {
      Store = TStore::Open(Location, Options);
      // The checkpoints' thread with it, so a recorder holds as many threads after its first
      // run as after many.
      if (CheckpointsApart && !Checkpointer.joinable())
        Checkpointer = std::thread([this] { this->Checkpoints(); });
    }
    const TWritten written = Store->Put(record);
    Last = written.Id;
    ++Commits;
    // As a commit would carry one, but on another thread: after a few runs' pages.
    if (CheckpointsApart && Store->Untidy() >= CheckpointPages) {
      {
        std::lock_guard<std::mutex> due(DueLock);
        Due = true;
      }
      DueChanged.notify_all();
    }
    // Never dropped in silence: a run id is kept once, and the second one is said.
    if (written.Kept != TKept::New) return {{}, RepeatLine(Location, record.RunId, written.Kept)};
    return {};
  } catch (const std::exception& e) {
    // A broken connection or a file that changed under us: start afresh next time.
    Store.reset();
    return {FailureLine(Location, e.what()), {}};
  }
}

std::string FailureLine(const std::string& location, const std::string& reason) {
  return "Run not recorded in " + TStore::Describe(location) + ": " + reason;
}

std::string RepeatLine(const std::string& location, const std::string& runId, TKept kept) {
  return "Run " + runId + " not recorded again: " + TStore::Describe(location) +
         (kept == TKept::Conflict ? " holds another run of that id, which it keeps"
                                  : " holds it already");
}

// With the settings in conf/kiv.ini, "runs.db" gives conf/runs.db, while /data/runs.db and a
// PostgreSQL URI come back unchanged.
std::string Location(const std::string& settingsFile, const std::optional<std::string>& setting) {
  namespace fs = std::filesystem;
  // A relative file name means the same file from wherever the program is started: the one
  // beside the settings that name it.
  if (setting && !setting->empty() && !TStore::IsPostgresUri(*setting) &&
      fs::path(*setting).is_relative())
    return (fs::path(settingsFile).parent_path() / *setting).string();
  if (setting) return *setting;
  const std::filesystem::path beside =
      std::filesystem::path(settingsFile).parent_path() / DefaultFileName;
  return beside.string();
}

bool RequireRecordSetting(const TIniFile& settings) {
  std::string v = settings.Find(SettingsSection, RequireRecordKey).value_or("");
  // tolower is undefined for negative values other than EOF, which a signed char gives for bytes
  // above 127, hence the cast.
  for (char& c : v)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

std::string Location(const TIniFile& settings) {
  return Location(settings.FileName(), settings.Find(SettingsSection, SettingsKey));
}

TStoreOptions OwnStoreOptions(const std::string& settingsFile) {
  TStoreOptions options;
  options.OwnFolder = std::filesystem::path(settingsFile).parent_path().string();
  return options;
}

}  // namespace kiv::results
