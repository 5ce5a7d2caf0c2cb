#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Record.h"
#include "Summary.h"

namespace kiv::results {

// How much of each run a query reads: the run alone, with the pins that failed (for lists and
// CSV), or with every pin and reading.
enum class TDetail { Runs, FailedPins, All };

// A failure of the store; what() is the reason as one line, without the store's name.
class EStore : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Which runs to read back. Times are UTC milliseconds, Since inclusive, Until exclusive. Every
// field left empty takes any run; a new criterion is a new field here and a condition in the
// store's one WHERE clause.
struct TFilter {
  // Without regard to ASCII case; a trailing '*' matches every serial that begins with the rest.
  std::optional<std::string> Serial = {};
  std::optional<std::int64_t> SinceMs = {};
  std::optional<std::int64_t> UntilMs = {};
  std::vector<TVerdict> Verdicts = {};  // empty: any
  std::optional<TJob> Job = {};
  std::optional<std::string> Port = {};     // the port's name exactly as recorded
  std::optional<std::string> Station = {};  // the station's name, without regard to ASCII case
  std::optional<std::string> Operator = {}, Order = {};  // exactly as recorded
  std::optional<std::int64_t> Limit = {};                // the newest runs only
  std::optional<std::string> RunId = {};                 // the run's UUID exactly
  // A spool's runs meant for this central store (its TStore::Destination).
  std::optional<std::string> Destination = {};
  // Only runs of a greater store id than this: a spool read batch after batch.
  std::optional<std::int64_t> AfterId = {};
  // In the order they were written (the store's ids) rather than newest first: a spool's order.
  bool OldestFirst = false;
};

// A location with its passwords left out (Shown) and the pieces left out (Hidden).
struct TSecrets {
  std::string Shown;
  std::vector<std::string> Hidden;
};

// The file is not the kind of database it was opened as: a store of results opened as a spool, a
// spool as a store of results, or a spool that is a link.
class EWrongKind : public EStore {
 public:
  using EStore::EStore;
};

// The database was busy with another writer for longer than the options allow.
class EBusy : public EStore {
 public:
  using EStore::EStore;
};

// The statement lost a race with another session's transaction: a key that session wrote first,
// or a deadlock between the two. The transaction is rolled back and may be tried again.
class ERaced : public EStore {
 public:
  using EStore::EStore;
};

// What a SQLite file is for, told by the first program that writes into it: a store of results
// keeps every run; a spool hands its runs on to a central store and takes them out (Spool.h).
enum class TStoreKind { Results, Spool };

struct TStoreOptions {
  // How long opening, creating and writing wait for other writers before they give up. Recording
  // runs on a thread of its own, off every run's path, so it can wait for a line's stations that
  // all started at once.
  int BusyTimeoutMs = 5000;
  // false: a missing SQLite file is an error rather than a new database (history, reports).
  bool Create = true;
  // false: SQLite does not wait for the disk at each commit; only for filling a store in bulk.
  bool Durable = true;
  // false (with Durable): SQLite's commits stay whole and in order through a power cut, but the
  // last ones may be gone; its log is synced at its checkpoints only. For commits whose loss is
  // harmless: a forwarder's removals from a spool, whose runs the central store finds again by
  // their run ids.
  bool SyncEachCommit = true;
  // true: only reads (history, reports, exports). The database is opened read-only and left as
  // it is (no journal mode switched); only a schema that needs bringing up to date is written.
  bool ReadOnly = false;
  // The folder the program keeps its files in (the settings file's): made, private to the user,
  // when a new SQLite store is to be created in it. Any other missing folder is an error.
  std::string OwnFolder = {};
  // false: a commit never carries a checkpoint of SQLite's log; Tidy, called by someone else,
  // does them instead. A TRecorder always makes them so, on a thread of its own.
  bool Checkpoints = true;
  // A spool is never a link and never a store of results; a store of results is never written
  // as a spool. Readers only check, they never mark a file as one or the other.
  TStoreKind Kind = TStoreKind::Results;
  // Told how far building the readings' running totals of an existing store has come (runs
  // done of all), after each batch; the first opening by this version builds them.
  std::function<void(std::int64_t done, std::int64_t all)> Progress = {};
};

// What became of a record handed to the store. A run id is kept once: a record whose run id is
// there already changes nothing, whether it is the same run again (Repeat: a forwarder killed
// between the central commit and the spool's note of it) or another run under that id
// (Conflict: the first one stays).
enum class TKept { New, Repeat, Conflict };
struct TWritten {
  std::int64_t Id = 0;  // the stored run's id, the first one's for a repeat or a conflict
  TKept Kept = TKept::New;
};
// What became of many records handed over at once: the first ones' outcomes in their order (all
// of them, or those before a failure), and why the rest were not kept.
struct TWrittenAll {
  std::vector<TWritten> Written;
  std::optional<std::string> Failure;
};

// The database behind it: SQLite for a file name, PostgreSQL for a postgresql:// or postgres://
// URI or a key=value connection string. Both hold the same tables; the schema's version is kept in
// the database and older databases are brought up to date when opened.
class TStore {
 public:
  static constexpr int SchemaVersion = 15;

  // Opens the database and makes sure its schema is current. An existing file is never
  // truncated or replaced; a corrupt one, one of a newer schema or one that holds other tables
  // is refused. Throws EStore.
  static std::unique_ptr<TStore> Open(const std::string& location,
                                      const TStoreOptions& options = {});
  // Whether runs can be kept there at all, found before any run is made: nullopt, or the reason
  // as one line that names the store (without its passwords). A SQLite store is opened as the
  // first run would open it, and so made when it is missing; a busy one is a store all the same.
  // A PostgreSQL location is only read, never connected to: a server away for a while is what
  // the spool is for.
  static std::optional<std::string> Unusable(const std::string& location,
                                             const TStoreOptions& options = {});
  // postgresql:// or postgres://, blanks before it and capitals in the scheme allowed; or libpq's
  // key=value form ("host=/run/kiv dbname=line user=kiv"), which begins with one of its keywords.
  static bool IsPostgresUri(const std::string& location);
  // The location as libpq takes it: without the blanks before it, a URI's scheme in small
  // letters.
  static std::string PostgresUri(const std::string& location);
  // Anything with "://": a URI, never a file name.
  static bool LooksLikeUri(const std::string& location);
  // The central store a spooled run is meant for, as the spool keeps it: for a server its host,
  // port or socket, database, user and options, never its password (db::PostgresIdentity); for
  // a file its full path. Throws EStore for a URI libpq cannot read.
  static std::string Destination(const std::string& location);
  // "SQLite database PATH" or "PostgreSQL database URI" with every password left out.
  static std::string Describe(const std::string& location);
  // The location without its passwords, and what was left out.
  static TSecrets Secrets(const std::string& location);
  // A message (libpq's own among them) with the location shown as Describe shows it and every
  // password it holds replaced by ***, wherever it stands.
  static std::string Scrub(std::string text, const std::string& location);

  virtual ~TStore() = default;

  // Writes the record and its pins and readings in one transaction, unless its run id is there
  // already.
  virtual TWritten Put(const TRunRecord& record) = 0;
  // The same, when only the id matters.
  std::int64_t Write(const TRunRecord& record) { return Put(record).Id; }
  // Each record as Put keeps it, in as few transactions as the store can: SQLite and PostgreSQL
  // keep them all in one, or none (PostgreSQL copies the rows in, COPY's way). Other stores keep
  // them one by one, up to a failure.
  virtual TWrittenAll PutAll(const std::vector<TRunRecord>& records);
  // Many records in one transaction: all of them or none (filling a store in bulk).
  virtual void WriteAll(const std::vector<TRunRecord>& records) = 0;
  // Newest first.
  virtual std::vector<TRunRecord> Query(const TFilter& filter, TDetail detail) = 0;
  // What the report shows of the selected runs, counted by the database (Summary.h).
  virtual TSummary Summarise(const TFilter& filter, const TSummaryLimits& limits = {}) = 0;
  // Takes the runs with these run ids out, pins and readings included, in one transaction. By
  // run id, never by the store's own id: two forwarders of one spool each take out only what
  // they sent. The store's ids of a spool are never given twice.
  virtual void Remove(const std::vector<std::string>& runIds) = 0;
  virtual std::int64_t Count() = 0;
  // A spool's runs by the central store they wait for (nullopt: spooled before destinations were
  // kept), in the order of their destinations.
  virtual std::vector<std::pair<std::optional<std::string>, std::int64_t>> CountByDestination() = 0;
  // Runs spooled before destinations were kept are taken as meant for this one; returns how many.
  virtual std::int64_t Claim(const std::string& destination) = 0;
  // Work that is kept off the writers' commits (SQLite: a checkpoint of the log).
  virtual void Tidy() = 0;
  // How much of that work waits: the pages SQLite's log held after this connection's last
  // commit; 0 where there is none.
  virtual int Untidy() { return 0; }
  virtual int StoredSchemaVersion() = 0;
};

}  // namespace kiv::results
