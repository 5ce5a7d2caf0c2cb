#pragma once

// What a fleet of stations shares through the central PostgreSQL store besides its runs: the
// audit of every change (published, promoted, applied, refused, keys, controls), a chain of rows
// each holding the SHA-256 of its own contents and of the row before it; and the stations'
// heartbeats. Both tables take rows and never change one: a station's role may INSERT and SELECT
// there and nothing more. GUI-free.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CentralFacts.h"
#include "Store.h"

namespace kiv::results {

namespace db {
class TConnection;
}

// The fleet's tables, which live beside the runs' in the central store's schema.
const std::vector<std::string>& FleetTables();

// A row as it stands in the table.
struct TAuditRow {
  std::int64_t Seq = 0;   // 1, 2, 3, ... in the order the rows were written
  std::int64_t AtMs = 0;  // UTC milliseconds, the server's clock
  std::string Kind;       // as stored: a word this program does not know is shown as it is
  std::string Station, Group, Bundle;
  std::int64_t Version = 0;
  std::string Sha256, Detail;
  std::string DbUser;      // the database user who wrote it (session_user)
  std::string DbHost;      // the client's address as the server saw it, or "local socket"
  std::string ClientHost;  // the host name the client gave
  std::string PrevHash;    // the row before's RowHash; 64 zeros for the first row
  std::string RowHash;     // SHA-256 of RowText(): its contents and PrevHash
};

// The text a row's hash is taken of: every field, texts with their length in bytes before them,
// and the previous row's hash. The table's trigger writes the same text.
std::string AuditRowText(const TAuditRow& row);

// Walks the chain in the order of Seq and stops at the first broken link: a row whose contents
// do not give its hash (changed), one that does not follow its predecessor (a row before it
// removed, or it inserted out of order).
class TChainCheck {
 public:
  // false once the chain is broken; rows after the break are not looked at.
  bool Add(const TAuditRow& row);
  bool Holds() const { return !Broken; }
  std::int64_t Rows() const { return Count; }
  // The first broken link in words, naming its row ("row 4: ..."); empty while the chain holds.
  const std::string& Why() const { return Broken ? Reason : Empty; }
  std::optional<std::int64_t> BrokenAt() const { return Broken ? std::optional(At) : std::nullopt; }
  // The newest row's seq and hash, as an engineer notes them to find later that rows after it
  // were removed (which no chain can show by itself).
  std::int64_t HeadSeq() const { return LastSeq; }
  const std::string& HeadHash() const { return LastHash; }

 private:
  bool Broken = false;
  std::int64_t Count = 0, At = 0, LastSeq = 0;
  std::string LastHash = std::string(64, '0'), Reason, Empty;
};

// Which audit rows to list. Times are UTC milliseconds, Since inclusive, Until exclusive.
struct TAuditFilter {
  std::optional<std::string> Station = {}, Group = {}, Kind = {};  // exactly as stored
  std::optional<std::int64_t> SinceMs = {}, UntilMs = {};
  std::optional<std::int64_t> Limit = {};  // the newest rows only
};

enum class TStationState { Alive, Stale, Gone };
// Alive under 30 s since the last beat, stale until 10 minutes, gone after.
inline constexpr std::int64_t StaleAfterMs = 30'000;
inline constexpr std::int64_t GoneAfterMs = 600'000;
TStationState StateAfter(std::int64_t silentMs);
std::string_view StateWord(TStationState state);  // "alive", "stale", "gone"

// A station as the newest beat tells it.
struct TFleetStation {
  THeartbeat Beat;
  std::int64_t AtMs = 0;      // the beat's time, the server's clock
  std::int64_t SilentMs = 0;  // since then, by the server's clock
  TStationState State = TStationState::Alive;
  std::string DbUser;
};

// The longest bundle the central store takes.
inline constexpr std::size_t MaxBundleBytes = 16u << 20;

// A connection to the central store for the fleet's tables. Only PostgreSQL: a SQLite file is one
// station's and has no fleet. Every call is bounded by the connection's waits (2 s to connect,
// 5 s a statement) and throws EStore with the server's reason.
class TCentral {
 public:
  // Makes the fleet's tables when they are not there yet (a role that may create them must have
  // opened the store once; a station's role only finds them).
  // make false: a reader's; tables that are not there are an EStore.
  static std::unique_ptr<TCentral> Open(const std::string& location, bool make = true);
  ~TCentral();

  // Appends a row; returns it as the server wrote it.
  TAuditRow Append(const TAuditEntry& entry);
  // Oldest first; the newest Limit rows where a limit is given.
  std::vector<TAuditRow> Audit(const TAuditFilter& filter);
  // The whole chain, oldest first, row by row.
  TChainCheck VerifyAudit();

  // Stores a signed bundle's file for the group and releases it, to the canary alone when one is
  // named, else to the whole group; audited as published, all in one transaction. A version the
  // group has already is refused (EStore), as is a file beyond MaxBundleBytes.
  TRelease Publish(const std::string& group, const std::string& name, std::int64_t version,
                   const std::string& sha256, const std::string& bytes,
                   const std::string& canary = {});
  // Releases a version published for the group to all of it; audited as promoted. Throws EStore
  // when the group has no such version.
  TRelease Promote(const std::string& group, std::int64_t version);
  // What a station of the group is to run: the newest release to the whole group or to the
  // station itself. nullopt: nothing released to it.
  std::optional<TRelease> ReleaseFor(const std::string& group, const std::string& station);
  // A published bundle's file as it was published. Throws EStore when there is none.
  std::string BundleBytes(const std::string& group, std::int64_t version);
  // Every release, newest first, at most limit.
  std::vector<TRelease> Releases(std::int64_t limit = 1000);

  void Beat(const THeartbeat& beat);
  // Deletes the beats older than keepMs (by the server's clock) but each station's newest, so
  // the table stays as large as a day of beats and a row per station however long the fleet
  // runs; the number deleted. In statements of at most PruneBatch rows, each within the
  // statement's bound. The engineer's role may; a station's may not.
  std::int64_t PruneBeats(std::int64_t keepMs = BeatsKeptMs);
  static constexpr std::int64_t BeatsKeptMs = 24 * 3600 * 1000;
  static constexpr std::int64_t PruneBatch = 10'000;
  // Every station that ever beat, by name, its newest beat.
  std::vector<TFleetStation> Fleet();

  db::TConnection& Connection() { return *Db; }

 private:
  explicit TCentral(std::unique_ptr<db::TConnection> db);
  std::unique_ptr<db::TConnection> Db;
};

// For a program that audits one thing now and then (the station's panel): opens the store,
// appends the row and closes it; nullopt, or the reason not written as one line naming the store.
std::optional<std::string> AppendAudit(const std::string& location, const TAuditEntry& entry);

}  // namespace kiv::results
