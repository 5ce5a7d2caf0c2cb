#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unordered_map>

#include "Db.h"
#include "FileSystem.h"
#include "Store.h"

namespace kiv::results::db {

namespace {

class TSqliteRow : public TRow {
 public:
  explicit TSqliteRow(sqlite3_stmt* s) : S(s) {}
  bool IsNull(int c) const override { return sqlite3_column_type(S, c) == SQLITE_NULL; }
  std::int64_t Int(int c) const override { return sqlite3_column_int64(S, c); }
  std::string Text(int c) const override {
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(S, c));
    return t ? std::string(t, static_cast<std::size_t>(sqlite3_column_bytes(S, c))) : std::string();
  }

 private:
  sqlite3_stmt* S;
};

// A database in WAL mode whose log is not there: no program has it open, and every run is in
// the file itself. A reader opening it the usual way would make the log and its index beside it
// and leave them there (a reader cannot take them away), which it cannot where it may not write
// or on a full disk, and which would stand in the way of the station's own user where it can.
bool WholeInItsFile(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::exists(path + "-wal", ec) || ec) return false;
  char header[20] = {};
  std::ifstream in(path, std::ios::binary);
  if (!in.read(header, sizeof header)) return false;
  // "SQLite format 3", then the versions that read and write it: 2 is WAL.
  return std::memcmp(header, "SQLite format 3", 16) == 0 && header[18] == 2 && header[19] == 2;
}

// Such a file read as it lies, without log, index or locks: a writer that starts meanwhile
// writes into a log of its own, which this reader does not see, and the file changes only when
// that log is copied back after many pages.
std::string Immutable(const std::string& path) {
  std::string uri = "file:";
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      static const char* const hex = "0123456789abcdef";
      uri += '%';
      uri += hex[static_cast<unsigned char>(c) >> 4];
      uri += hex[static_cast<unsigned char>(c) & 15];
    } else {
      uri += c;
    }
  }
  return uri + "?immutable=1";
}

class TSqlite : public TConnection {
 public:
  TSqlite(const std::string& path, int busyTimeoutMs, bool create, TSync sync, int checkpointPages,
          bool readOnly, const std::string& ownFolder)
      : Reading(readOnly) {
    try {
      Setup(path, busyTimeoutMs, create, sync, checkpointPages, ownFolder);
    } catch (...) {
      Close();
      throw;
    }
  }
  ~TSqlite() override { Close(); }

  void Setup(const std::string& path, int busyTimeoutMs, bool create, TSync sync,
             int checkpointPages, const std::string& ownFolder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // A link to nothing would have SQLite create a file wherever it points.
    if (fs::is_symlink(fs::symlink_status(path, ec)) && !fs::exists(path, ec))
      throw EStore("it is a symbolic link to " + fs::read_symlink(path, ec).string() +
                   ", which does not exist");
    if (!create && !fs::exists(path, ec)) throw EStore("no such file");
    // A folder or a device is nothing to write records into; SQLite would say less clearly.
    if (fs::exists(path, ec) && !fs::is_regular_file(path, ec))
      throw EStore(fs::is_directory(path, ec) ? "not a regular file (a folder)"
                                              : "not a regular file");
    // The default store's folder (~/.config/Kiv_Tool_/) exists only once the window has saved its
    // settings; a line that only uses kivprog must record all the same.
    const fs::path folder = fs::path(path).parent_path();
    if (create && !Reading && !ownFolder.empty() && !fs::exists(folder, ec) &&
        folder.lexically_normal() == fs::path(ownFolder).lexically_normal())
      files::MakeFolderOf(path);
    // A writer needs the file and its folder (SQLite keeps its log and index beside the file);
    // found here, a store that cannot take a run says so before the first one, and says what.
    if (!Reading) {
      const fs::path shownFolder = folder.empty() ? fs::path(".") : folder;
      const auto denied = [](const fs::path& p) {
        return ::faccessat(AT_FDCWD, p.c_str(), W_OK | (fs::is_directory(p) ? X_OK : 0),
                           AT_EACCESS) != 0;
      };
      if (!fs::is_directory(shownFolder, ec))
        throw EStore("its folder " + shownFolder.string() +
                     (fs::exists(shownFolder, ec) ? " is not a folder" : " does not exist"));
      if (fs::exists(path, ec) && denied(path))
        throw EStore(std::string("it cannot be written (") + std::strerror(errno) + ")");
      if (denied(shownFolder))
        throw EStore("its folder " + shownFolder.string() + " cannot be written (" +
                     std::strerror(errno) + ")");
    }
    const bool whole = Reading && WholeInItsFile(path);
    const int flags = (Reading ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
                      (create && !Reading ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX |
                      SQLITE_OPEN_EXRESCODE | (whole ? SQLITE_OPEN_URI : 0);
    if (sqlite3_open_v2(whole ? Immutable(path).c_str() : path.c_str(), &Db, flags, nullptr) !=
        SQLITE_OK)
      Fail();
    sqlite3_busy_timeout(Db, busyTimeoutMs);
    sqlite3_extended_result_codes(Db, 1);
    if (Reading) {
      // A reader goes through its pages once, in the order of an index or of the totals: the
      // system's own cache keeps the file, and a cache of SQLite's own would only hold pages it
      // never reads again (it would take 2 MB of a report's memory).
      Exec("PRAGMA cache_size=-64");
      return;
    }
    // A committed record survives a power cut, not only a killed program, unless asked otherwise.
    Exec(sync == TSync::Full     ? "PRAGMA synchronous=FULL"
         : sync == TSync::Normal ? "PRAGMA synchronous=NORMAL"
                                 : "PRAGMA synchronous=OFF");
    Exec("PRAGMA foreign_keys=ON");
    // Small checkpoints often, so no single record carries a long one; or none at all, when
    // another connection makes them (TRecorder's). Either way the log's size after each commit
    // is known.
    CheckpointPages = checkpointPages;
    sqlite3_wal_hook(
        Db,
        [](void* self, sqlite3* db, const char* name, int pages) {
          auto* me = static_cast<TSqlite*>(self);
          me->Pages = pages;
          if (me->CheckpointPages > 0 && pages >= me->CheckpointPages)
            sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
          return SQLITE_OK;
        },
        this);
  }

  bool ReadOnly() const override { return Reading; }
  void Checkpoint() override { Exec("PRAGMA wal_checkpoint(PASSIVE)"); }
  int LogPages() const override { return Pages; }

  void Settle() override {
    // WAL lets history and reports read while a station writes; changing the mode needs the
    // write lock, so it is asked for only when the file is not in WAL mode yet.
    std::string mode;
    Query("PRAGMA journal_mode", {}, [&](const TRow& r) { mode = r.Text(0); });
    if (mode != "wal") Exec("PRAGMA journal_mode=WAL");
  }
  void Close() {
    for (auto& [sql, stmt] : Cache)
      sqlite3_finalize(stmt);
    Cache.clear();
    if (Db) sqlite3_close_v2(Db);
    Db = nullptr;
  }

  TDialect Dialect() const override { return TDialect::Sqlite; }

  void Exec(const std::string& sql, const TParams& params = {}) override {
    Query(sql, params, [](const TRow&) {});
  }

  void Query(const std::string& sql, const TParams& params,
             const std::function<void(const TRow&)>& row) override {
    sqlite3_stmt* s = Prepare(sql);
    sqlite3_reset(s);
    // Every parameter is bound afresh below; only those left over from the last use are cleared.
    if (static_cast<int>(params.size()) < sqlite3_bind_parameter_count(s))
      sqlite3_clear_bindings(s);
    for (std::size_t i = 0; i < params.size(); ++i) {
      const int at = static_cast<int>(i) + 1;
      const TValue& v = params[i];
      if (v.Kind == TValue::Int) {
        sqlite3_bind_int64(s, at, v.Number);
      } else if (v.Kind == TValue::Text) {
        // Not copied: params outlive every step of the statement, and each later use binds or
        // clears every parameter before it steps.
        sqlite3_bind_text(s, at, v.String.data(), static_cast<int>(v.String.size()), SQLITE_STATIC);
      } else {
        sqlite3_bind_null(s, at);
      }
    }
    TSqliteRow r(s);
    for (;;) {
      const int rc = sqlite3_step(s);
      if (rc == SQLITE_ROW) {
        row(r);
        continue;
      }
      if (rc == SQLITE_DONE) break;
      sqlite3_reset(s);
      Fail();
    }
    sqlite3_reset(s);
  }

  void Begin() override { Exec("BEGIN IMMEDIATE"); }

 private:
  sqlite3_stmt* Prepare(const std::string& sql) {
    if (auto it = Cache.find(sql); it != Cache.end()) return it->second;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(Db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
        SQLITE_OK)
      Fail();
    Cache.emplace(sql, s);
    return s;
  }

  [[noreturn]] void Fail() {
    std::string reason = Db ? sqlite3_errmsg(Db) : "out of memory";
    // The system's own word says more than "disk I/O error" about a full disk or a size limit.
    if (Db) {
      const int sys = sqlite3_system_errno(Db);
      const int code = sqlite3_extended_errcode(Db) & 0xFF;
      // A file at the size limit is a full disk to the one who reads the line.
      if (sys == EFBIG && code == SQLITE_IOERR) reason = sqlite3_errstr(SQLITE_FULL);
      if (sys != 0 && (code == SQLITE_IOERR || code == SQLITE_CANTOPEN || code == SQLITE_FULL))
        reason += std::string(" (") + std::strerror(sys) + ")";
    }
    if (Db && ((sqlite3_extended_errcode(Db) & 0xFF) == SQLITE_BUSY ||
               (sqlite3_extended_errcode(Db) & 0xFF) == SQLITE_LOCKED))
      throw EBusy(reason);
    throw EStore(reason);
  }

  bool Reading = false;
  int CheckpointPages = 0;
  int Pages = 0;
  sqlite3* Db = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> Cache;
};

}  // namespace

std::unique_ptr<TConnection> OpenSqlite(const std::string& path, int busyTimeoutMs, bool create,
                                        TSync sync, int checkpointPages, bool readOnly,
                                        const std::string& ownFolder) {
  return std::make_unique<TSqlite>(path, busyTimeoutMs, create, sync, checkpointPages, readOnly,
                                   ownFolder);
}

}  // namespace kiv::results::db
