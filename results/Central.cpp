/*
 * Keeps the audit chain, the stations' heartbeats and the published bundles of a fleet in
 * PostgreSQL, with the rules that matter set in the database itself: a trigger numbers and hashes
 * audit rows, and defaults time the beats and releases by the server's clock. Open is the one way
 * in; it makes or looks for the tables before it hands out a TCentral, whose methods then share
 * that one connection. Publish and Promote write their rows and their audit entry in one
 * transaction, so a release never stands without its audit row. VerifyAudit computes each row's
 * hash again in C++, so AuditRowText and the trigger's SQL must build the same text byte for byte.
 */
#include "Central.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "Db.h"
#include "Record.h"
#include "Sha256.h"

namespace kiv::results {

namespace {

const std::string NoHash(64, '0');

// The server's clock in UTC milliseconds, as every row of the fleet's tables is timed.
constexpr std::string_view ServerMs = "floor(extract(epoch FROM clock_timestamp()) * 1000)::bigint";

// The audit: the trigger gives each row its place, its author, its time and its hashes, under a
// lock every writer takes, so two stations that write at once never both follow one row. A second
// trigger refuses every change and removal, so even the table's owner only appends; a superuser
// who switches triggers off is what the chain is there to find.
std::vector<std::string> AuditTables() {
  // An SQL expression that the trigger evaluates over NEW; its fields, their order and the leading
  // tag must match AuditRowText, or TChainCheck calls sound rows changed. The byte length before
  // each text keeps the borders between fields plain: 'ab' then 'c' gives |2:ab|1:c, while 'a'
  // then 'bc' gives |1:a|2:bc.
  const std::string text = [] {
    std::string t = "'kiv-audit-1|' || NEW.seq || '|' || NEW.at_ms";
    for (const char* column : {"kind", "station", "grp", "bundle"})
      t += std::string(" || '|' || octet_length(NEW.") + column + ") || ':' || NEW." + column;
    t += " || '|' || NEW.version";
    for (const char* column : {"sha256", "detail", "db_user", "db_host", "client_host"})
      t += std::string(" || '|' || octet_length(NEW.") + column + ") || ':' || NEW." + column;
    return t + " || '|' || NEW.prev_hash";
  }();
  // The trigger overwrites whatever an INSERT gave for seq, prev_hash, at_ms, db_user, db_host and
  // row_hash. It sets row_hash last, since the hashed text reads the others. In an empty table the
  // first row gets seq 1 and 64 zeros as prev_hash, which is where TChainCheck starts. The lock is
  // held until the writer's transaction ends, so the next writer reads the last row only once it
  // is committed or gone; clock_timestamp() then gives the time after that wait, not the
  // transaction's start.
  return {
      "CREATE TABLE kiv_audit ("
      " seq BIGINT PRIMARY KEY, at_ms BIGINT NOT NULL, kind TEXT NOT NULL,"
      " station TEXT NOT NULL DEFAULT '', grp TEXT NOT NULL DEFAULT '',"
      " bundle TEXT NOT NULL DEFAULT '', version BIGINT NOT NULL DEFAULT 0,"
      " sha256 TEXT NOT NULL DEFAULT '', detail TEXT NOT NULL DEFAULT '',"
      " db_user TEXT NOT NULL, db_host TEXT NOT NULL, client_host TEXT NOT NULL DEFAULT '',"
      " prev_hash TEXT NOT NULL, row_hash TEXT NOT NULL)",
      "CREATE INDEX kiv_audit_at ON kiv_audit (at_ms)",
      "CREATE OR REPLACE FUNCTION kiv_audit_chain() RETURNS trigger LANGUAGE plpgsql AS $$\n"
      "DECLARE last_seq BIGINT; last_hash TEXT;\n"
      "BEGIN\n"
      "  PERFORM pg_advisory_xact_lock(4590);\n"
      "  SELECT seq, row_hash INTO last_seq, last_hash FROM kiv_audit ORDER BY seq DESC LIMIT 1;\n"
      "  NEW.seq := COALESCE(last_seq, 0) + 1;\n"
      "  NEW.prev_hash := COALESCE(last_hash, repeat('0', 64));\n"
      "  NEW.at_ms := " +
          std::string(ServerMs) +
          ";\n"
          "  NEW.db_user := session_user::text;\n"
          "  NEW.db_host := COALESCE(host(inet_client_addr()), 'local socket');\n"
          "  NEW.row_hash := encode(sha256(convert_to(" +
          text +
          ", 'UTF8')), 'hex');\n"
          "  RETURN NEW;\n"
          "END $$",
      "CREATE TRIGGER kiv_audit_chain BEFORE INSERT ON kiv_audit FOR EACH ROW "
      "EXECUTE FUNCTION kiv_audit_chain()",
      "CREATE OR REPLACE FUNCTION kiv_audit_keep() RETURNS trigger LANGUAGE plpgsql AS $$\n"
      "BEGIN RAISE EXCEPTION 'the audit takes new rows and changes none'; END $$",
      "CREATE TRIGGER kiv_audit_keep BEFORE UPDATE OR DELETE OR TRUNCATE ON kiv_audit "
      "FOR EACH STATEMENT EXECUTE FUNCTION kiv_audit_keep()",
  };
}

// One row per beat; the newest of each station is found through the index, one station at a time.
std::vector<std::string> HeartbeatTables() {
  // Beat leaves at_ms and db_user out, so the server fills them and a station's wrong clock cannot
  // make it look alive or gone. The index by station and falling time serves both Fleet's search
  // for the newest beat and PruneBeats' test for a newer one.
  return {
      "CREATE TABLE kiv_heartbeats ("
      " station TEXT NOT NULL, at_ms BIGINT NOT NULL DEFAULT " +
          std::string(ServerMs) +
          ","
          " host TEXT NOT NULL DEFAULT '', version TEXT NOT NULL DEFAULT '',"
          " bundle TEXT NOT NULL DEFAULT '', bundle_version BIGINT NOT NULL DEFAULT 0,"
          " grp TEXT NOT NULL DEFAULT '', plugged INTEGER NOT NULL DEFAULT 0,"
          " busy INTEGER NOT NULL DEFAULT 0, backlog BIGINT,"
          " last_run TEXT NOT NULL DEFAULT '', last_verdict TEXT NOT NULL DEFAULT '',"
          " last_run_ms BIGINT, started_ms BIGINT NOT NULL DEFAULT 0,"
          " db_user TEXT NOT NULL DEFAULT session_user)",
      "CREATE INDEX kiv_heartbeats_station ON kiv_heartbeats (station, at_ms DESC)",
  };
}

// Bundles as the engineer published them for a group, and their releases: to one station of the
// group first (a canary) or to all of it. Both take rows only: a promotion is a release more.
std::vector<std::string> BundleTables() {
  // The foreign key means that kiv_bundles must be made first and that no release can name a
  // version that was not stored. An empty station in kiv_releases stands for the whole group;
  // ReleaseFor relies on that.
  return {
      "CREATE TABLE kiv_bundles ("
      " grp TEXT NOT NULL, version BIGINT NOT NULL, name TEXT NOT NULL, sha256 TEXT NOT NULL,"
      " bundle BYTEA NOT NULL, published_ms BIGINT NOT NULL DEFAULT " +
          std::string(ServerMs) +
          ","
          " db_user TEXT NOT NULL DEFAULT session_user, PRIMARY KEY (grp, version))",
      "CREATE TABLE kiv_releases ("
      " grp TEXT NOT NULL, version BIGINT NOT NULL, station TEXT NOT NULL DEFAULT '',"
      " at_ms BIGINT NOT NULL DEFAULT " +
          std::string(ServerMs) +
          ","
          " db_user TEXT NOT NULL DEFAULT session_user,"
          " FOREIGN KEY (grp, version) REFERENCES kiv_bundles (grp, version))",
      "CREATE INDEX kiv_releases_grp ON kiv_releases (grp, version DESC)",
  };
}

// to_regclass gives NULL for a name it cannot find instead of an error, so a missing table does
// not abort the transaction MakeTables may be in. The server writes a true boolean as "t".
bool HasTable(db::TConnection& c, const std::string& name) {
  bool found = false;
  c.Query("SELECT to_regclass(?) IS NOT NULL", {name},
          [&](const db::TRow& r) { found = r.Text(0) == "t"; });
  return found;
}

// Only a role that may create tables makes them; every other one only finds them.
void MakeTables(db::TConnection& c) {
  // Each name stands for what its function makes: kiv_bundles answers for kiv_releases too, as
  // both are made in the same transaction.
  const std::pair<const char*, std::vector<std::string> (*)()> tables[] = {
      {"kiv_audit", AuditTables},
      {"kiv_heartbeats", HeartbeatTables},
      {"kiv_bundles", BundleTables}};
  // This first look takes no lock and writes nothing, so a station's role that may not create
  // tables passes here once they exist.
  bool missing = false;
  for (const auto& [name, sql] : tables)
    missing = missing || !HasTable(c, name);
  if (!missing) return;
  c.Begin();
  try {
    // Two programs that open a new store at once would both find tables missing; the second waits
    // here until the first commits or rolls back. PostgreSQL runs CREATE statements inside
    // transactions, so a failure halfway leaves none of the tables behind.
    c.Exec("SELECT pg_advisory_xact_lock(4591)");
    for (const auto& [name, sql] : tables) {
      // Looks again under the lock, as another program may have made the table since the first
      // look; without this its CREATE TABLE would fail.
      if (HasTable(c, name)) continue;
      for (const std::string& statement : sql())
        c.Exec(statement);
    }
    c.Commit();
  } catch (...) {
    c.Rollback();
    throw;
  }
}

// Texts as the store keeps them: UTF-8, no zero bytes, at most so many characters.
std::string Kept(const std::string& text, std::size_t chars) {
  // Counts characters by their first bytes, skipping UTF-8 continuation bytes (10xxxxxx), so a cut
  // never splits a character. With chars 2, "aéb" is four bytes: 'a' and 'é' are counted, the loop
  // stops at 'b' with at 3, and "aé" stays. A shorter text runs to its end and stays whole.
  std::string clean = CleanText(text);
  std::size_t n = 0, at = 0;
  for (; at < clean.size(); ++at) {
    if ((static_cast<unsigned char>(clean[at]) & 0xC0) == 0x80) continue;
    if (n++ == chars) break;
  }
  clean.resize(at);
  return clean;
}

// AuditRowOf reads these columns by position, so a change of order here must be made there too.
// Append uses the same list in RETURNING.
constexpr const char* AuditColumns =
    "seq, at_ms, kind, station, grp, bundle, version, sha256, detail, db_user, db_host, "
    "client_host, prev_hash, row_hash";

TAuditRow AuditRowOf(const db::TRow& r) {
  TAuditRow a;
  a.Seq = r.Int(0);
  a.AtMs = r.Int(1);
  a.Kind = r.Text(2);
  a.Station = r.Text(3);
  a.Group = r.Text(4);
  a.Bundle = r.Text(5);
  a.Version = r.Int(6);
  a.Sha256 = r.Text(7);
  a.Detail = r.Text(8);
  a.DbUser = r.Text(9);
  a.DbHost = r.Text(10);
  a.ClientHost = r.Text(11);
  a.PrevHash = r.Text(12);
  a.RowHash = r.Text(13);
  return a;
}

// size() counts bytes, as octet_length does in the trigger. An empty text still leaves its mark,
// "|0:".
void AddText(std::string& out, const std::string& text) {
  out += "|" + std::to_string(text.size()) + ":" + text;
}

}  // namespace

const std::vector<std::string>& FleetTables() {
  static const std::vector<std::string> names = {"kiv_audit", "kiv_heartbeats", "kiv_bundles",
                                                 "kiv_releases"};
  return names;
}

// The C++ twin of the expression AuditTables builds. A field added to one side only would make
// each row fail its hash check, rows already written included.
std::string AuditRowText(const TAuditRow& r) {
  std::string t = "kiv-audit-1|" + std::to_string(r.Seq) + "|" + std::to_string(r.AtMs);
  for (const std::string* text : {&r.Kind, &r.Station, &r.Group, &r.Bundle})
    AddText(t, *text);
  t += "|" + std::to_string(r.Version);
  for (const std::string* text : {&r.Sha256, &r.Detail, &r.DbUser, &r.DbHost, &r.ClientHost})
    AddText(t, *text);
  return t + "|" + r.PrevHash;
}

// Needs the rows in rising Seq from the chain's start. The hash is checked first, so the link is
// only judged on a row whose own contents hold. On a break, Count, LastSeq and LastHash stay at
// the last good row.
bool TChainCheck::Add(const TAuditRow& row) {
  if (Broken) return false;
  const auto fail = [&](std::string why) {
    Broken = true;
    At = row.Seq;
    Reason = "row " + std::to_string(row.Seq) + ": " + std::move(why);
    return false;
  };
  if (Sha256Hex(AuditRowText(row)) != row.RowHash)
    return fail("its contents do not give its hash: the row was changed");
  // Both the number and the previous hash must fit; the branches below only choose the words for
  // what does not.
  if (row.Seq != LastSeq + 1 || row.PrevHash != LastHash) {
    if (row.PrevHash == LastHash)
      return fail("it follows row " + std::to_string(LastSeq) + " but is numbered out of order");
    // A gap in the numbers: if row 7 comes after row 3, the reason names rows 4 to 6, and if row 5
    // comes after row 3 it names row 4 alone.
    if (row.Seq > LastSeq + 1)
      return fail("row " + std::to_string(LastSeq + 1) +
                  (LastSeq + 1 == row.Seq - 1 ? "" : " to " + std::to_string(row.Seq - 1)) +
                  " before it removed");
    // What is left has no gap in its numbers but names another hash. With LastSeq 0 no row was
    // accepted yet, so there is no earlier row to name in the reason.
    return fail(LastSeq == 0 ? std::string("it names a row before it where the chain begins: rows "
                                           "before it removed, or it inserted")
                             : "it does not follow row " + std::to_string(LastSeq) +
                                   ": inserted out of order, or that row changed with its hash");
  }
  ++Count;
  LastSeq = row.Seq;
  LastHash = row.RowHash;
  return true;
}

// Each bound belongs to the later state: 29,999 ms is alive, 30,000 is stale, 599,999 still stale
// and 600,000 gone.
TStationState StateAfter(std::int64_t silentMs) {
  if (silentMs < StaleAfterMs) return TStationState::Alive;
  if (silentMs < GoneAfterMs) return TStationState::Stale;
  return TStationState::Gone;
}

std::string_view StateWord(TStationState state) {
  switch (state) {
    case TStationState::Alive:
      return "alive";
    case TStationState::Stale:
      return "stale";
    case TStationState::Gone:
      return "gone";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler that checks
  // enum switches can point out a state added without a word.
  return "gone";
}

TCentral::TCentral(std::unique_ptr<db::TConnection> db) : Db(std::move(db)) {}
// Defined here and not in the header, because unique_ptr's deleter needs the full type of
// TConnection, which the header only declares.
TCentral::~TCentral() = default;

// With make, missing tables are created; without it, the four names of FleetTables are each looked
// for, kiv_releases included, and the first one missing throws.
std::unique_ptr<TCentral> TCentral::Open(const std::string& location, bool make) {
  if (!TStore::IsPostgresUri(location))
    throw EStore("a fleet shares a PostgreSQL store; a SQLite file is one station's");
  auto c = db::OpenPostgres(TStore::PostgresUri(location), !make);
  if (make)
    MakeTables(*c);
  else
    for (const std::string& table : FleetTables())
      if (!HasTable(*c, table)) throw EStore("the store has no fleet's tables yet");
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<TCentral>(new TCentral(std::move(c)));
}

// Opens no transaction of its own: within Publish and Promote the row commits or falls with their
// other rows. RETURNING brings back the columns the trigger filled, and texts are cut before the
// insert, so the hash covers what is stored.
TAuditRow TCentral::Append(const TAuditEntry& e) {
  TAuditRow row;
  Db->Query(std::string("INSERT INTO kiv_audit (kind, station, grp, bundle, version, sha256, "
                        "detail, client_host) VALUES (?, ?, ?, ?, ?, ?, ?, ?) RETURNING ") +
                AuditColumns,
            {std::string(AuditKindWord(e.Kind)), Kept(e.Station, AuditNameChars),
             Kept(e.Group, AuditNameChars), Kept(e.Bundle, AuditNameChars), e.Version,
             Kept(e.Sha256, AuditNameChars), Kept(e.Detail, AuditDetailChars),
             Kept(HostName(), AuditNameChars)},
            [&](const db::TRow& r) { row = AuditRowOf(r); });
  return row;
}

std::vector<TAuditRow> TCentral::Audit(const TAuditFilter& f) {
  std::string where;
  db::TParams params;
  // The conditions are fixed texts and the values go in as parameters, pushed in the order of
  // their question marks. The limit's mark stands last in the statement, so it must be pushed
  // after these.
  const auto add = [&](const char* condition, db::TValue value) {
    where += (where.empty() ? " WHERE " : " AND ") + std::string(condition);
    params.push_back(std::move(value));
  };
  if (f.Station) add("station = ?", *f.Station);
  if (f.Group) add("grp = ?", *f.Group);
  if (f.Kind) add("kind = ?", *f.Kind);
  if (f.SinceMs) add("at_ms >= ?", *f.SinceMs);
  if (f.UntilMs) add("at_ms < ?", *f.UntilMs);
  std::string sql = std::string("SELECT ") + AuditColumns + " FROM kiv_audit" + where;
  if (f.Limit) {
    // The inner query picks the newest rows and the outer ORDER BY turns them oldest first again:
    // of rows 1 to 10, a limit of 3 gives 8, 9, 10.
    sql = "SELECT * FROM (" + sql + " ORDER BY seq DESC LIMIT ?) AS newest";
    params.push_back(*f.Limit);
  }
  std::vector<TAuditRow> rows;
  Db->Query(sql + " ORDER BY seq", params,
            [&](const db::TRow& r) { rows.push_back(AuditRowOf(r)); });
  return rows;
}

TChainCheck TCentral::VerifyAudit() {
  TChainCheck chain;
  // In batches, so a long audit never sits in memory whole.
  constexpr std::int64_t Batch = 5000;
  // Starts below any possible seq, so a row numbered 0 or less is read and reported too. Each
  // batch goes on after the last seq read, and the one chain carries its hash across batches.
  // 12,000 rows take batches of 5000, 5000 and 2000; at exactly 10,000 a third, empty batch ends
  // the loop.
  for (std::int64_t after = std::numeric_limits<std::int64_t>::min();;) {
    std::int64_t got = 0;
    Db->Query(std::string("SELECT ") + AuditColumns +
                  " FROM kiv_audit WHERE seq > ? ORDER BY seq LIMIT ?",
              {after, Batch}, [&](const db::TRow& r) {
                const TAuditRow row = AuditRowOf(r);
                after = row.Seq;
                ++got;
                chain.Add(row);
              });
    if (got < Batch || !chain.Holds()) return chain;
  }
}

namespace {

// Holds the FROM and JOIN as well, so a caller adds only its WHERE, ORDER BY or LIMIT. ReleaseOf
// reads the columns by position, and Promote writes out the same order in its own statement.
constexpr const char* ReleaseColumns =
    "r.grp, r.version, r.station, r.at_ms, r.db_user, b.name, b.sha256 FROM kiv_releases r "
    "JOIN kiv_bundles b ON b.grp = r.grp AND b.version = r.version";

TRelease ReleaseOf(const db::TRow& row) {
  return {row.Text(0), row.Int(1), row.Text(2), row.Int(3), row.Text(4), row.Text(5), row.Text(6)};
}

std::string HexOf(const std::string& bytes) {
  static const char* const digits = "0123456789abcdef";
  std::string hex = "\\x";
  hex.reserve(2 + bytes.size() * 2);
  // The bytes must be taken as unsigned: with a signed char, 0xFF would shift to a negative index
  // into digits.
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// bytea as the server's text form gives it: "\x" and two hex digits a byte.
std::string BytesOf(const std::string& text) {
  // The prefix is two characters and each byte two more, so an odd length cannot be whole.
  // "\x3a7f" has 6 characters and gives 6 / 2 - 1 = 2 bytes, the first 3 * 16 + 10 = 58. "\x"
  // alone is an empty bundle.
  if (text.size() < 2 || text[0] != '\\' || text[1] != 'x' || text.size() % 2)
    throw EStore("a bundle came back in a form this program does not read");
  std::string bytes;
  bytes.reserve(text.size() / 2 - 1);
  for (std::size_t i = 2; i < text.size(); i += 2) {
    const int hi = Nibble(text[i]), lo = Nibble(text[i + 1]);
    if (hi < 0 || lo < 0) throw EStore("a bundle came back in a form this program does not read");
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  return bytes;
}

}  // namespace

TRelease TCentral::Publish(const std::string& group, const std::string& name, std::int64_t version,
                           const std::string& sha256, const std::string& bytes,
                           const std::string& canary) {
  // Refused before the transaction begins, so an oversized file costs no trip to the server.
  if (bytes.size() > MaxBundleBytes)
    throw EStore("the bundle has " + std::to_string(bytes.size()) + " bytes; the store takes " +
                 std::to_string(MaxBundleBytes) + " at most");
  TRelease release;
  Db->Begin();
  try {
    bool there = false;
    // This look is for a clear message. Two publishers who both pass it at once are still held
    // apart by the primary key on group and version: the second INSERT fails and its transaction
    // is rolled back.
    Db->Query("SELECT 1 FROM kiv_bundles WHERE grp = ? AND version = ?",
              {Kept(group, AuditNameChars), version}, [&](const db::TRow&) { there = true; });
    if (there)
      throw EStore("version " + std::to_string(version) + " is published for the group " + group +
                   " already; a new bundle takes a higher version");
    Db->Exec("INSERT INTO kiv_bundles (grp, version, name, sha256, bundle) VALUES (?, ?, ?, ?, ?)",
             {Kept(group, AuditNameChars), version, Kept(name, AuditNameChars),
              Kept(sha256, AuditNameChars), HexOf(bytes)});
    Db->Query(
        "INSERT INTO kiv_releases (grp, version, station) VALUES (?, ?, ?) RETURNING at_ms, "
        "db_user",
        {Kept(group, AuditNameChars), version, Kept(canary, AuditNameChars)},
        [&](const db::TRow& r) {
          // Built from the cut texts, so the caller gets the release as stored; the time and the
          // user come from the server's defaults.
          release = {Kept(group, AuditNameChars),
                     version,
                     Kept(canary, AuditNameChars),
                     r.Int(0),
                     r.Text(1),
                     Kept(name, AuditNameChars),
                     Kept(sha256, AuditNameChars)};
        });
    // Runs on the same connection, so it joins this transaction, and an audit row that cannot be
    // written takes the bundle and its release back with it. Append cuts the texts itself.
    Append({.Kind = TAuditKind::Published,
            .Station = canary,
            .Group = group,
            .Bundle = name,
            .Version = version,
            .Sha256 = sha256,
            .Detail = canary.empty() ? "to the whole group" : "to the canary " + canary});
    Db->Commit();
  } catch (...) {
    Db->Rollback();
    throw;
  }
  return release;
}

TRelease TCentral::Promote(const std::string& group, std::int64_t version) {
  std::optional<TRelease> release;
  Db->Begin();
  try {
    // INSERT from SELECT adds no row when the group lacks the version, so release stays empty and
    // the throw below rolls back. The station is left out and takes its default '', the whole
    // group. The outer SELECT reads the new row from RETURNING, since a statement does not see in
    // the table itself what its own WITH part inserted.
    Db->Query(
        "WITH r AS (INSERT INTO kiv_releases (grp, version) SELECT grp, version FROM kiv_bundles "
        "WHERE grp = ? AND version = ? RETURNING grp, version, station, at_ms, db_user) "
        "SELECT r.grp, r.version, r.station, r.at_ms, r.db_user, b.name, b.sha256 FROM r JOIN "
        "kiv_bundles b ON b.grp = r.grp AND b.version = r.version",
        {group, version}, [&](const db::TRow& r) { release = ReleaseOf(r); });
    if (!release)
      throw EStore("the group " + group + " has no version " + std::to_string(version) +
                   " published");
    Append({.Kind = TAuditKind::Promoted,
            .Group = group,
            .Bundle = release->Name,
            .Version = version,
            .Sha256 = release->Sha256,
            .Detail = "to the whole group"});
    Db->Commit();
  } catch (...) {
    Db->Rollback();
    throw;
  }
  return *release;
}

std::optional<TRelease> TCentral::ReleaseFor(const std::string& group, const std::string& station) {
  std::optional<TRelease> release;
  // Time decides before version, so promoting an older version again brings the group back to it.
  // With 4 released to the group at time 90 and 5 to canary A at 100, A gets 5 and the others 4;
  // once 4 is promoted at 200, A gets 4 too.
  Db->Query(std::string("SELECT ") + ReleaseColumns +
                " WHERE r.grp = ? AND (r.station = '' OR r.station = ?)"
                " ORDER BY r.at_ms DESC, r.version DESC LIMIT 1",
            {group, station}, [&](const db::TRow& r) { release = ReleaseOf(r); });
  return release;
}

std::string TCentral::BundleBytes(const std::string& group, std::int64_t version) {
  std::optional<std::string> text;
  Db->Query("SELECT bundle FROM kiv_bundles WHERE grp = ? AND version = ?", {group, version},
            [&](const db::TRow& r) { text = r.Text(0); });
  if (!text)
    throw EStore("the group " + group + " has no version " + std::to_string(version) +
                 " published");
  return BytesOf(*text);
}

std::vector<TRelease> TCentral::Releases(std::int64_t limit) {
  std::vector<TRelease> out;
  Db->Query(
      std::string("SELECT ") + ReleaseColumns + " ORDER BY r.at_ms DESC, r.version DESC LIMIT ?",
      {limit}, [&](const db::TRow& r) { out.push_back(ReleaseOf(r)); });
  return out;
}

void TCentral::Beat(const THeartbeat& b) {
  Db->Exec(
      "INSERT INTO kiv_heartbeats (station, host, version, bundle, bundle_version, grp, plugged, "
      "busy, backlog, last_run, last_verdict, last_run_ms, started_ms) VALUES "
      "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {Kept(b.Station, AuditNameChars), Kept(b.Host, AuditNameChars),
       Kept(b.ProgramVersion, AuditNameChars), Kept(b.Bundle, AuditNameChars), b.BundleVersion,
       Kept(b.Group, AuditNameChars), std::int64_t(b.Plugged), std::int64_t(b.Busy),
       db::Opt(b.Backlog), Kept(b.LastRunId, AuditNameChars), Kept(b.LastVerdict, AuditNameChars),
       db::Opt(b.LastRunMs), b.StartedMs});
}

// DELETE takes no LIMIT in PostgreSQL, so the inner query picks at most a batch of rows by ctid.
// The test for a newer beat is strict: two beats that share a station's newest time both stay.
std::int64_t TCentral::PruneBeats(std::int64_t keepMs) {
  // A beat goes when it is old and a newer beat of its station stays: each station's newest is
  // never deleted, whatever its age.
  const std::string sql =
      "WITH gone AS (DELETE FROM kiv_heartbeats WHERE ctid IN (SELECT h.ctid FROM kiv_heartbeats h"
      " WHERE h.at_ms < " +
      std::string(ServerMs) +
      " - ? AND EXISTS (SELECT 1 FROM kiv_heartbeats n"
      " WHERE n.station = h.station AND n.at_ms > h.at_ms) LIMIT ?) RETURNING 1)"
      " SELECT count(*) FROM gone";
  std::int64_t total = 0;
  for (;;) {
    std::int64_t deleted = 0;
    Db->Query(sql, {keepMs, PruneBatch}, [&](const db::TRow& r) { deleted = r.Int(0); });
    total += deleted;
    // A batch that is not full means nothing more was found: 25,000 old beats go as 10,000, 10,000
    // and 5,000. No transaction spans the loop, so batches already deleted stay deleted if a later
    // one throws.
    if (deleted < PruneBatch) return total;
  }
}

std::vector<TFleetStation> TCentral::Fleet() {
  // One index look-up per station for its name and one for its newest beat, however many beats
  // each has left behind.
  const std::string sql =
      "WITH RECURSIVE names(station) AS ("
      " SELECT min(station) FROM kiv_heartbeats"
      " UNION ALL"
      " SELECT (SELECT min(h.station) FROM kiv_heartbeats h WHERE h.station > names.station)"
      " FROM names WHERE names.station IS NOT NULL) "
      "SELECT b.station, b.at_ms, b.host, b.version, b.bundle, b.bundle_version, b.grp, b.plugged,"
      " b.busy, b.backlog, b.last_run, b.last_verdict, b.last_run_ms, b.started_ms, b.db_user, " +
      std::string(ServerMs) +
      " - b.at_ms FROM names CROSS JOIN LATERAL (SELECT * FROM kiv_heartbeats h"
      " WHERE h.station = names.station ORDER BY h.at_ms DESC LIMIT 1) b"
      " WHERE names.station IS NOT NULL ORDER BY b.station";
  std::vector<TFleetStation> out;
  Db->Query(sql, {}, [&](const db::TRow& r) {
    TFleetStation s;
    s.Beat.Station = r.Text(0);
    s.AtMs = r.Int(1);
    s.Beat.Host = r.Text(2);
    s.Beat.ProgramVersion = r.Text(3);
    s.Beat.Bundle = r.Text(4);
    s.Beat.BundleVersion = r.Int(5);
    s.Beat.Group = r.Text(6);
    s.Beat.Plugged = static_cast<int>(r.Int(7));
    s.Beat.Busy = static_cast<int>(r.Int(8));
    s.Beat.Backlog = r.OptInt64(9);
    s.Beat.LastRunId = r.Text(10);
    s.Beat.LastVerdict = r.Text(11);
    s.Beat.LastRunMs = r.OptInt64(12);
    s.Beat.StartedMs = r.Int(13);
    s.DbUser = r.Text(14);
    // The difference can fall below zero if the server's clock was set back after the beat; such a
    // station counts as just heard from.
    s.SilentMs = std::max<std::int64_t>(0, r.Int(15));
    s.State = StateAfter(s.SilentMs);
    out.push_back(std::move(s));
  });
  return out;
}

std::optional<std::string> AppendAudit(const std::string& location, const TAuditEntry& entry) {
  try {
    // The TCentral is a temporary, so its connection is gone by the end of this statement. Open
    // runs with make on, so a role that may not create missing tables gets that failure back as
    // the reason instead of an exception.
    TCentral::Open(location)->Append(entry);
    return std::nullopt;
  } catch (const std::exception& e) {
    return "Not audited in " + TStore::Describe(location) + ": " +
           TStore::Scrub(e.what(), location);
  }
}

}  // namespace kiv::results
