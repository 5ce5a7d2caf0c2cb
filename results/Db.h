#pragma once

// The little that the store needs of a database connection, so the SQL is written once for
// SQLite and PostgreSQL. Statements use '?' for their parameters; values reach the database
// only as bound parameters.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kiv::results::db {

// A parameter: NULL, a whole number or a text. (Plain rather than a variant, which GCC 12 warns
// about in initialiser lists.)
struct TValue {
  enum TKind { Null, Int, Text } Kind = Null;
  std::int64_t Number = 0;
  std::string String;

  TValue() = default;
  TValue(std::int64_t n) : Kind(Int), Number(n) {}
  TValue(std::string s) : Kind(Text), String(std::move(s)) {}
  TValue(const char* s) : Kind(Text), String(s) {}
};
using TParams = std::vector<TValue>;

inline TValue Opt(const std::optional<int>& v) {
  return v ? TValue(std::int64_t(*v)) : TValue();
}
inline TValue Opt(const std::optional<std::int64_t>& v) {
  return v ? TValue(*v) : TValue();
}
inline TValue Opt(const std::optional<bool>& v) {
  return v ? TValue(std::int64_t(*v ? 1 : 0)) : TValue();
}
inline TValue Opt(const std::optional<std::string>& v) {
  return v ? TValue(*v) : TValue();
}

class TRow {
 public:
  virtual ~TRow() = default;
  virtual bool IsNull(int column) const = 0;
  virtual std::int64_t Int(int column) const = 0;
  virtual std::string Text(int column) const = 0;

  std::optional<int> OptInt(int c) const {
    return IsNull(c) ? std::nullopt : std::optional<int>(static_cast<int>(Int(c)));
  }
  std::optional<std::int64_t> OptInt64(int c) const {
    return IsNull(c) ? std::nullopt : std::optional<std::int64_t>(Int(c));
  }
  std::optional<bool> OptBool(int c) const {
    return IsNull(c) ? std::nullopt : std::optional<bool>(Int(c) != 0);
  }
  std::optional<std::string> OptText(int c) const {
    return IsNull(c) ? std::nullopt : std::optional<std::string>(Text(c));
  }
};

enum class TDialect { Sqlite, Postgres };

class TConnection {
 public:
  virtual ~TConnection() = default;
  virtual TDialect Dialect() const = 0;
  // Each throws EStore with the database's own reason.
  virtual void Exec(const std::string& sql, const TParams& params = {}) = 0;
  virtual void Query(const std::string& sql, const TParams& params,
                     const std::function<void(const TRow&)>& row) = 0;
  // A write transaction: SQLite takes the write lock at once, so a busy database fails here
  // after the busy time-out rather than halfway through the record.
  virtual void Begin() = 0;
  // Settings that change the file, made once the database is known to be ours.
  virtual void Settle() {}
  // Each statement of the transaction under way may take up to ms, where the connection bounds
  // its statements shorter (a batch that builds totals over thousands of runs); the next
  // transaction has the connection's own bound again.
  virtual void LongerStatements(int ms) { (void)ms; }
  virtual bool ReadOnly() const = 0;
  // Copies what the write-ahead log holds into the database without waiting for anyone.
  virtual void Checkpoint() {}
  // How many pages SQLite's log held after this connection's last commit (0 for PostgreSQL).
  virtual int LogPages() const { return 0; }
  // PostgreSQL's COPY: rows in COPY's text form (AppendCopyRow) into the table and columns that
  // sql ("COPY t (a, b) FROM STDIN") names; and a query's rows out in the same form, at most
  // mostBytes of them ("COPY (SELECT ...) TO STDOUT"). SQLite has neither, and throws.
  virtual void CopyIn(const std::string& sql, const std::string& rows);
  virtual std::string CopyOut(const std::string& sql, std::size_t mostBytes);
  void Commit() { Exec("COMMIT"); }
  void Rollback() noexcept {
    try {
      Exec("ROLLBACK");
    } catch (...) {
    }
  }
};

// One row in COPY's text form onto out: fields between tabs, \N for NULL, and the characters COPY
// reads as its own (backslash, tab, line feed, carriage return) escaped.
void AppendCopyRow(std::string& out, const TValue* values, std::size_t count);
// One element of a PostgreSQL array in its text form onto out ("{1,NULL,\"a b\"}"): a column of
// many rows passed as one value, for unnest().
void AppendArrayElement(std::string& out, const TValue& v);

// How far a SQLite connection's commits wait for the disk: Full, each commit is on the disk when it
// returns (it survives a power cut); Normal, commits are whole and in order after a power cut,
// but the last ones may be gone (the log is synced only at its checkpoints); Off, nothing is
// waited for (a power cut may leave the file corrupt: only for filling a store in bulk).
enum class TSync { Full, Normal, Off };

// checkpointPages: the WAL's size in pages at which a commit carries a checkpoint; 0: never, some
// other connection checkpoints.
std::unique_ptr<TConnection> OpenSqlite(const std::string& path, int busyTimeoutMs, bool create,
                                        TSync sync, int checkpointPages = 100,
                                        bool readOnly = false, const std::string& ownFolder = {});
std::unique_ptr<TConnection> OpenPostgres(const std::string& uri, bool readOnly = false);
// Whether libpq can read the URI at all; its own complaint is not passed on, since it repeats the
// URI, password and all.
bool ValidPostgresUri(const std::string& uri);
// Which server, database and user a URI names, as a URI of its own without any password: the same
// for two spellings of one, with libpq's defaults for what it leaves out. Throws EStore for a URI
// libpq cannot read.
std::string PostgresIdentity(const std::string& uri);
// Whether libpq takes this word as the name of a connection parameter (host, dbname, user, ...).
bool IsPostgresKeyword(const std::string& word);

}  // namespace kiv::results::db
