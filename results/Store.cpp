#include "Store.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "Central.h"
#include "Db.h"
#include "RunId.h"
#include "StoredRows.h"
#include "SummarySql.h"

namespace kiv::results {

using db::Opt;
using db::TConnection;
using db::TDialect;
using db::TParams;
using db::TRow;
using db::TValue;

const char* const db::RunRowColumns =
    "started_ms, duration_ms, station, program_version, port, job, verdict, failure_text, serial, "
    "programmer_version, sys_code, power_index, voltage, tolerance, version_before, "
    "version_after, carried_version, carried_info, blocks_total, blocks_written, forced, "
    "failure_kind, failure_cause, leds_0, leds_1, carried_end_offset, limits_name, "
    "limits_version, limits_sha256, run_uuid, operator_name, order_ref, destination, "
    "image_sha256, bundle_name, bundle_version, bundle_sha256";

db::TRows db::RowsOf(const TRunRecord& x, bool destination) {
  TRows rows;
  rows.Run = {x.StartedMs,
              x.DurationMs,
              x.Station,
              x.ProgramVersion,
              x.Port,
              JobName(x),
              VerdictName(x),
              x.FailureText,
              Opt(x.Serial),
              Opt(x.ProgrammerVersion),
              Opt(x.SysCode),
              Opt(x.PowerIndex),
              Opt(x.Voltage),
              Opt(x.Tolerance),
              Opt(x.VersionBefore),
              Opt(x.VersionAfter),
              Opt(x.CarriedVersion),
              Opt(x.CarriedInfo),
              Opt(x.BlocksTotal),
              Opt(x.BlocksWritten),
              Opt(x.Forced),
              Opt(x.FailureKind),
              Opt(x.FailureCause),
              Opt(x.Leds ? std::optional<int>((*x.Leds)[0]) : std::nullopt),
              Opt(x.Leds ? std::optional<int>((*x.Leds)[1]) : std::nullopt),
              Opt(x.CarriedEndOffset),
              Opt(x.LimitsName),
              Opt(x.LimitsVersion),
              Opt(x.LimitsSha256),
              x.RunId.empty() ? TValue() : TValue(x.RunId),
              Opt(x.Operator),
              Opt(x.Order),
              destination ? Opt(x.Destination) : TValue(),
              Opt(x.CarriedSha256),
              x.Bundle ? TValue(x.Bundle->Name) : TValue(),
              x.Bundle ? TValue(x.Bundle->Version) : TValue(),
              x.Bundle ? TValue(x.Bundle->Sha256) : TValue()};
  for (const TStoredPin& p : x.Pins)
    for (TValue v : {TValue(std::int64_t(p.Pin)), TValue(p.Line), TValue(p.Label),
                     TValue(std::int64_t(p.Icon)), Opt(p.Passed),
                     p.Result.empty() ? TValue() : TValue(p.Result)})
      rows.Pins.push_back(std::move(v));
  for (const TStoredReading& rd : x.Readings)
    for (TValue v :
         {TValue(std::int64_t(rd.Seq)), TValue(std::int64_t(rd.Command)), Opt(rd.Channel),
          TValue(std::int64_t(rd.DriveWord)), TValue(std::int64_t(rd.Centivolts)),
          TValue(std::int64_t(rd.Pin)), Opt(rd.Low), Opt(rd.High), Opt(rd.Passed)})
      rows.Readings.push_back(std::move(v));
  return rows;
}

namespace {

// "(?::bigint, ?::text, ...), (...)": rows of typed places for a statement's VALUES.
std::string TypedRows(const char* const* types, std::size_t width, std::size_t rows) {
  std::string list;
  for (std::size_t i = 0; i < rows * width; ++i) {
    list += i % width == 0 ? (i ? "), (" : "(") : ", ";
    list += std::string("?::") + types[i % width];
  }
  return list;
}

// The trends' table: a programmer's count of a reading, how many of its last values lie near a
// limit (and which, a bit per place in the ring), its first values f0.. and the ring l0.. of its
// last ones.
std::string TrendTable() {
  std::string sql =
      "CREATE TABLE reading_trends ("
      " serial TEXT NOT NULL,"
      " command INTEGER NOT NULL,"
      " pin INTEGER NOT NULL,"
      " drive_word INTEGER NOT NULL,"
      " low BIGINT NOT NULL,"
      " high BIGINT NOT NULL,"
      " n BIGINT NOT NULL,"
      " near BIGINT NOT NULL,"
      " near_bits BIGINT NOT NULL,";
  for (const char* ring : {"f", "l"})
    for (int i = 0; i < 10; ++i)
      sql += std::string(" ") + ring + std::to_string(i) + " BIGINT,";
  return sql + " PRIMARY KEY (serial, command, pin, drive_word, low, high))";
}

// The steps from one schema version to the next; a new database runs them all, so the path an
// old database takes is the one every new database took. Step k leads to version k + 1.
// "@ID" is the dialect's auto-numbered key.
const std::vector<std::vector<std::string>>& Migrations() {
  static_assert(TrendRuns == 10, "the trends' table keeps ten values at each end");
  static const std::vector<std::vector<std::string>> steps = {
      {
          "CREATE TABLE kiv_schema (version INTEGER NOT NULL)",
          "INSERT INTO kiv_schema (version) VALUES (0)",
          "CREATE TABLE runs ("
          " id @ID,"
          " started_ms BIGINT NOT NULL,"
          " duration_ms BIGINT NOT NULL,"
          " station TEXT NOT NULL,"
          " program_version TEXT NOT NULL,"
          " port TEXT NOT NULL,"
          " job TEXT NOT NULL,"
          " verdict TEXT NOT NULL,"
          " failure_text TEXT NOT NULL,"
          " serial TEXT,"
          " programmer_version INTEGER,"
          " sys_code INTEGER,"
          " power_index INTEGER,"
          " voltage INTEGER,"
          " tolerance INTEGER,"
          " version_before INTEGER,"
          " version_after INTEGER,"
          " carried_version INTEGER,"
          " carried_info TEXT,"
          " blocks_total INTEGER,"
          " blocks_written INTEGER,"
          " forced INTEGER)",
          "CREATE TABLE pins ("
          " run_id BIGINT NOT NULL REFERENCES runs (id),"
          " pin INTEGER NOT NULL,"
          " line TEXT NOT NULL,"
          " label TEXT NOT NULL,"
          " icon INTEGER NOT NULL,"
          " passed INTEGER,"
          " PRIMARY KEY (run_id, pin))",
          "CREATE TABLE readings ("
          " run_id BIGINT NOT NULL REFERENCES runs (id),"
          " seq INTEGER NOT NULL,"
          " command INTEGER NOT NULL,"
          " channel INTEGER,"
          " drive_word INTEGER NOT NULL,"
          " centivolts INTEGER NOT NULL,"
          " pin INTEGER NOT NULL,"
          " low INTEGER,"
          " high INTEGER,"
          " passed INTEGER,"
          " PRIMARY KEY (run_id, seq))",
          "CREATE INDEX runs_started ON runs (started_ms)",
      },
      {
          // One programmer's history is the question asked most.
          "CREATE INDEX runs_serial ON runs (serial, started_ms)",
      },
      {
          // Everything a run's report holds, so the report read back is the one given live.
          // Runs recorded before keep nulls here; a pin's result is then told by its icon.
          "ALTER TABLE runs ADD COLUMN failure_kind TEXT",
          "ALTER TABLE runs ADD COLUMN failure_cause TEXT",
          "ALTER TABLE runs ADD COLUMN leds_0 INTEGER",  // the last LED words sent
          "ALTER TABLE runs ADD COLUMN leds_1 INTEGER",
          "ALTER TABLE runs ADD COLUMN carried_end_offset BIGINT",
          "ALTER TABLE pins ADD COLUMN result TEXT",
      },
      {
          // Serials are matched without regard to case: the index holds them folded, so one
          // programmer's history stays a look-up.
          "DROP INDEX runs_serial",
          "CREATE INDEX runs_serial_folded ON runs (lower(serial), started_ms)",
      },
      {
          // The limits table that judged a test run; runs recorded before keep nulls.
          "ALTER TABLE runs ADD COLUMN limits_name TEXT",
          "ALTER TABLE runs ADD COLUMN limits_version TEXT",
          "ALTER TABLE runs ADD COLUMN limits_sha256 TEXT",
      },
      {
          // The report counts in the database: runs per day, job, station and verdict read in
          // index order; each programmer's first test run; the few pins that failed; updates by
          // verdict and versions. Each reads an index, never the tables' rows.
          "CREATE INDEX IF NOT EXISTS runs_day ON runs "
          "((started_ms / 86400000), job, station, verdict, started_ms)",
          "CREATE INDEX IF NOT EXISTS runs_first ON runs (job, serial, started_ms, verdict)",
          "CREATE INDEX IF NOT EXISTS pins_failed ON pins (run_id) WHERE passed = 0",
          "CREATE INDEX IF NOT EXISTS runs_update ON runs "
          "(job, verdict, version_before, version_after)",
      },
      {
          // The run's UUID: a run forwarded twice (from a spool, after a connection broke
          // between the central commit and the spool's note of it) is kept once.
          "ALTER TABLE runs ADD COLUMN run_uuid TEXT",
          "CREATE UNIQUE INDEX runs_run_uuid ON runs (run_uuid)",
      },
      {
          // Who ran it and for which order, as the station was told ("order" is SQL's own word).
          "ALTER TABLE runs ADD COLUMN operator_name TEXT",
          "ALTER TABLE runs ADD COLUMN order_ref TEXT",
      },
      {
          // What the file is for, told by the first program that writes into it (TStoreKind),
          // and for a spool's run the central store it waits for.
          "ALTER TABLE kiv_schema ADD COLUMN kind TEXT",
          "ALTER TABLE runs ADD COLUMN destination TEXT",
      },
      {
          // Running totals of every judged reading of the test runs, per day, station and port,
          // kept in the transaction of each run: a report counts every reading without reading
          // the runs (TReadingTotals). A store's runs before this step are added after it, in
          // batches, up to the run it names.
          "CREATE TABLE reading_days ("
          " day BIGINT NOT NULL,"
          " station TEXT NOT NULL,"
          " port TEXT NOT NULL,"
          " command INTEGER NOT NULL,"
          " pin INTEGER NOT NULL,"
          " drive_word INTEGER NOT NULL,"
          " low BIGINT NOT NULL,"
          " high BIGINT NOT NULL,"
          " n BIGINT NOT NULL,"
          " total BIGINT NOT NULL,"
          " squares BIGINT NOT NULL,"
          " least BIGINT,"
          " most BIGINT,"
          " marginal BIGINT NOT NULL,"
          " outside BIGINT NOT NULL,"
          " stuck BIGINT NOT NULL,"
          " PRIMARY KEY (day, station, port, command, pin, drive_word, low, high))",
          "CREATE TABLE reading_days_built (upto BIGINT NOT NULL, done BIGINT NOT NULL)",
          "INSERT INTO reading_days_built (upto, done) SELECT COALESCE(MAX(id), 0), 0 FROM runs",
      },
      {
          // The image an update carried, named by its SHA-256 as a test's limits table is.
          "ALTER TABLE runs ADD COLUMN image_sha256 TEXT",
      },
      {
          // Running totals of the runs themselves, per day, station and port, kept in each run's
          // transaction as the readings' are: the report's counts of runs, of updates' versions
          // and of failed lines read these, never the runs. A key holds no NULL: a version not
          // read is kept as -1.
          "CREATE TABLE run_days ("
          " day BIGINT NOT NULL,"
          " station TEXT NOT NULL,"
          " port TEXT NOT NULL,"
          " job TEXT NOT NULL,"
          " verdict TEXT NOT NULL,"
          " version_before BIGINT NOT NULL,"
          " version_after BIGINT NOT NULL,"
          " serial_known INTEGER NOT NULL,"
          " n BIGINT NOT NULL,"
          " PRIMARY KEY (day, station, port, job, verdict, version_before, version_after,"
          " serial_known))",
          "CREATE TABLE line_days ("
          " day BIGINT NOT NULL,"
          " station TEXT NOT NULL,"
          " port TEXT NOT NULL,"
          " job TEXT NOT NULL,"
          " pin INTEGER NOT NULL,"
          " line TEXT NOT NULL,"
          " n BIGINT NOT NULL,"
          " PRIMARY KEY (day, station, port, job, pin, line))",
          "CREATE TABLE run_days_built (upto BIGINT NOT NULL, done BIGINT NOT NULL)",
          "INSERT INTO run_days_built (upto, done) SELECT COALESCE(MAX(id), 0), 0 FROM runs",
      },
      {
          // Every programmer's trend of every judged reading (TTrend), kept in the transaction of
          // each test run: the watch list looks at all of a programmer's runs without reading
          // them. The index holds the few that may be near a limit, which is all the watch list
          // reads. A store's runs before this step are added after it, in batches, up to the run
          // it names.
          TrendTable(),
          std::string("CREATE INDEX reading_trends_near ON reading_trends (near) WHERE ") +
              db::TrendMayWatchSql,
          "CREATE TABLE reading_trends_built (upto BIGINT NOT NULL, done BIGINT NOT NULL)",
          "INSERT INTO reading_trends_built (upto, done) SELECT COALESCE(MAX(id), 0), 0 FROM runs",
      },
      {
          // The signed configuration bundle a run ran under; nulls: it ran without one.
          "ALTER TABLE runs ADD COLUMN bundle_name TEXT",
          "ALTER TABLE runs ADD COLUMN bundle_version BIGINT",
          "ALTER TABLE runs ADD COLUMN bundle_sha256 TEXT",
      },
      {
          // Each programmer's first and last test run of a day, station and port, kept in each
          // test run's transaction: a programmer's first test run of a period is the first of its
          // earliest day there, its last the last of its latest, so the yields of a period are
          // counted without reading its runs. Ties of start time go by the run's id, as the runs
          // are ordered. A store's runs before this step are added after it, in batches.
          "CREATE TABLE serial_days ("
          " day BIGINT NOT NULL,"
          " station TEXT NOT NULL,"
          " port TEXT NOT NULL,"
          " serial TEXT NOT NULL,"
          " first_ms BIGINT NOT NULL,"
          " first_id BIGINT NOT NULL,"
          " first_verdict TEXT NOT NULL,"
          " last_ms BIGINT NOT NULL,"
          " last_id BIGINT NOT NULL,"
          " last_verdict TEXT NOT NULL,"
          " PRIMARY KEY (day, station, port, serial))",
          "CREATE TABLE serial_days_built (upto BIGINT NOT NULL, done BIGINT NOT NULL)",
          "INSERT INTO serial_days_built (upto, done) SELECT COALESCE(MAX(id), 0), 0 FROM runs",
      },
  };
  return steps;
}

// "?, ?, ?" for n parameters.
std::string Marks(std::size_t n) {
  std::string marks;
  for (std::size_t i = 0; i < n; ++i)
    marks += i ? ", ?" : "?";
  return marks;
}

// What SQL's lower() makes of a text in both dialects, for the values compared with it.
std::string AsciiLower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string ForDialect(std::string sql, TDialect d) {
  const auto at = sql.find("@ID");
  if (at != std::string::npos)
    sql.replace(at, 3,
                d == TDialect::Sqlite ? "INTEGER PRIMARY KEY"
                                      : "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY");
  return sql;
}

const char* const RunColumns =
    "id, started_ms, duration_ms, station, program_version, port, job, verdict, failure_text, "
    "serial, programmer_version, sys_code, power_index, voltage, tolerance, version_before, "
    "version_after, carried_version, carried_info, blocks_total, blocks_written, forced, "
    "failure_kind, failure_cause, leds_0, leds_1, carried_end_offset, limits_name, "
    "limits_version, limits_sha256, run_uuid, operator_name, order_ref, destination, image_sha256, "
    "bundle_name, bundle_version, bundle_sha256";

// A stored word as it may be shown: bounded, valid UTF-8, never empty.
std::string Word(const std::string& stored) {
  constexpr std::size_t Longest = 64;
  const std::string word = CleanText(stored.substr(0, Longest));
  return word.empty() ? std::string("''") : word;
}

TRunRecord RunFromRow(const TRow& r) {
  TRunRecord x;
  x.Id = r.Int(0);
  x.StartedMs = r.Int(1);
  x.DurationMs = r.Int(2);
  x.Station = r.Text(3);
  x.ProgramVersion = r.Text(4);
  x.Port = r.Text(5);
  // A job or verdict this program does not know (a newer program's) is kept as its word, never
  // read as one it does not say, and never a reason to refuse the rest of the store.
  const std::string job = r.Text(6), verdict = r.Text(7);
  const std::optional<TJob> kind = ParseJob(job);
  const std::optional<TVerdict> said = ParseVerdict(verdict);
  if (kind && *kind != TJob::UpdateTest)
    x.Job = *kind;
  else
    x.UnknownJob = Word(job);
  if (said)
    x.Verdict = *said;
  else
    x.UnknownVerdict = Word(verdict);
  x.FailureText = r.Text(8);
  x.Serial = r.OptText(9);
  x.ProgrammerVersion = r.OptInt(10);
  x.SysCode = r.OptInt(11);
  x.PowerIndex = r.OptInt(12);
  x.Voltage = r.OptInt(13);
  x.Tolerance = r.OptInt(14);
  x.VersionBefore = r.OptInt(15);
  x.VersionAfter = r.OptInt(16);
  x.CarriedVersion = r.OptInt(17);
  x.CarriedInfo = r.OptText(18);
  x.BlocksTotal = r.OptInt(19);
  x.BlocksWritten = r.OptInt(20);
  x.Forced = r.OptBool(21);
  x.FailureKind = r.OptText(22);
  x.FailureCause = r.OptText(23);
  if (!r.IsNull(24) && !r.IsNull(25)) x.Leds = {int(r.Int(24)), int(r.Int(25))};
  x.CarriedEndOffset = r.OptInt64(26);
  x.LimitsName = r.OptText(27);
  x.LimitsVersion = r.OptText(28);
  x.LimitsSha256 = r.OptText(29);
  x.RunId = r.IsNull(30) ? std::string() : r.Text(30);
  x.Operator = r.OptText(31);
  x.Order = r.OptText(32);
  x.Destination = r.OptText(33);
  x.CarriedSha256 = r.OptText(34);
  if (const auto name = r.OptText(35), sha256 = r.OptText(37); name && sha256)
    x.Bundle = TBundleId{*name, r.OptInt64(36).value_or(0), *sha256};
  return x;
}

constexpr std::chrono::milliseconds Longest{200};

// A reader found the schema older than this program's: it is brought up to date by a writer.
struct ENeedsUpgrade {};

// Two records of one run id hold the same run when every stored field is the same. A pin's
// result word not given is the one a store reads back for it.
bool SameRun(TRunRecord a, TRunRecord b);

class TSqlStore : public TStore {
 public:
  // PostgreSQL: how to open another connection like the store's own, for CopyAll's parts.
  std::function<std::unique_ptr<TConnection>()> OpenAnother;

  // reader: opened only to read (history, reports), which never marks what the file is.
  TSqlStore(std::unique_ptr<TConnection> c, TStoreKind kind, bool reader)
      : Db(std::move(c)), Kind(kind) {
    Upgrade();
    SettleKind(reader);
  }

  TSqlStore(std::unique_ptr<TConnection> c, TStoreKind kind, bool reader,
            const std::function<void(std::int64_t, std::int64_t)>& progress)
      : TSqlStore(std::move(c), kind, reader) {
    if (!Db->ReadOnly() && Kind == TStoreKind::Results && StoredKind() != "spool") {
      BuildTotals(progress);
      BuildTrends(progress);
      BuildSerialDays(progress);
    }
  }

  int StoredSchemaVersion() override {
    if (!HasTable("kiv_schema")) return 0;
    int v = 0;
    Db->Query("SELECT version FROM kiv_schema", {}, [&](const TRow& r) { v = int(r.Int(0)); });
    return v;
  }

  TWritten Put(const TRunRecord& given) override {
    TRunRecord named;
    const TRunRecord& x = Named(given, named);
    if (Db->Dialect() == TDialect::Postgres) return InsertAlone(x);
    Db->Begin();
    try {
      const TWritten written = Insert(x);
      Db->Commit();
      return written;
    } catch (...) {
      Db->Rollback();
      throw;
    }
  }

  void WriteAll(const std::vector<TRunRecord>& records) override {
    // PostgreSQL copies them in, in one transaction as well.
    if (Db->Dialect() == TDialect::Postgres) {
      if (const TWrittenAll all = CopyAll(records); all.Failure) throw EStore(*all.Failure);
      return;
    }
    Db->Begin();
    try {
      TRunRecord named;
      for (const TRunRecord& x : records)
        Insert(Named(x, named));
      Db->Commit();
    } catch (...) {
      Db->Rollback();
      throw;
    }
  }
  TWrittenAll PutAll(const std::vector<TRunRecord>& records) override {
    if (records.empty()) return {};
    if (Db->Dialect() == TDialect::Postgres) return CopyAll(records);
    TWrittenAll all;
    Db->Begin();
    try {
      TRunRecord named;
      for (const TRunRecord& x : records)
        all.Written.push_back(Insert(Named(x, named)));
      Db->Commit();
    } catch (const std::exception& e) {
      Db->Rollback();
      return {{}, e.what()};
    }
    return all;
  }

  struct TPart;
  // Many runs into PostgreSQL, each kept once by its run id. The run ids the server holds
  // already are asked first and the new runs' ids taken from the runs' own sequence, in the
  // batch's order; the new runs then go in by COPY with the totals and the programmers' trends
  // they add, in one transaction. A larger batch goes as a few such transactions side by side,
  // each on a connection of its own and each with every run of some of the programmers, in the
  // batch's order: no two of them write the same programmer's trends, and the totals they share
  // are added last (WritePart), so one waits for another only there. Another session that writes
  // one of these run ids meanwhile (a second forwarder of the same spool) makes the unique index
  // refuse a copy: that part's runs then go run by run, each insert-if-absent, which waits for
  // that session and finds the run there. What is said written is the batch up to its first run
  // that is not: a part committed beyond it is found there by the next pass.
  TWrittenAll CopyAll(const std::vector<TRunRecord>& records) {
    if (records.empty()) return {};
    std::vector<char> again(records.size(), 0);  // there already, or earlier in the batch
    std::vector<std::int64_t> ids(records.size(), 0);
    try {
      const std::unordered_set<std::string> there = Held(*Db, records, 0, records.size());
      std::unordered_set<std::string> seen;
      std::size_t fresh = 0;
      for (std::size_t i = 0; i < records.size(); ++i) {
        const std::string& id = records[i].RunId;
        again[i] = !id.empty() && (there.count(id) || !seen.insert(id).second);
        fresh += again[i] ? 0 : 1;
      }
      const std::vector<std::int64_t> given = NewIds(*Db, fresh);
      for (std::size_t i = 0, k = 0; i < records.size(); ++i)
        if (!again[i]) ids[i] = given[k++];
    } catch (const std::exception& e) {
      return {{}, e.what()};
    }
    const std::size_t ways = Ways(records.size());
    std::vector<TPart> parts(ways);
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (again[i]) continue;
      const std::optional<std::string>& serial = records[i].Serial;
      TPart& part = parts[(serial ? std::hash<std::string>{}(*serial) : i) % ways];
      part.Fresh.push_back(i);
      part.Ids.push_back(ids[i]);
    }
    std::vector<std::future<void>> side;
    for (std::size_t w = 1; w < ways; ++w)
      side.push_back(std::async(std::launch::async, [this, &records, &c = *Others[w - 1],
                                                     &p = parts[w]] { WritePart(c, records, p); }));
    WritePart(*Db, records, parts[0]);
    for (std::future<void>& f : side)
      f.wait();

    std::vector<std::optional<TWritten>> written(records.size());
    std::optional<std::string> failure;
    std::vector<std::size_t> alone;  // the runs of parts that met a run id written meanwhile
    for (const TPart& part : parts) {
      if (part.Failure && !failure) failure = part.Failure;
      if (part.Raced) alone.insert(alone.end(), part.Fresh.begin(), part.Fresh.end());
      if (part.Failure || part.Raced) continue;
      for (std::size_t k = 0; k < part.Fresh.size(); ++k)
        written[part.Fresh[k]] = TWritten{part.Ids[k], TKept::New};
    }
    if (!alone.empty()) {
      std::sort(alone.begin(), alone.end());
      std::vector<TRunRecord> each;
      for (std::size_t i : alone)
        each.push_back(records[i]);
      const TWrittenAll one = OneByOne(each);
      for (std::size_t k = 0; k < one.Written.size(); ++k)
        written[alone[k]] = one.Written[k];
      if (one.Failure && !failure) failure = one.Failure;
    }
    TWrittenAll all;
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (again[i]) {
        try {
          written[i] = Existing(records[i]);
        } catch (const std::exception& e) {
          failure = e.what();
          break;
        }
      }
      if (!written[i]) break;
      all.Written.push_back(*written[i]);
    }
    if (all.Written.size() < records.size())
      all.Failure = failure ? *failure : "the batch was not written whole";
    return all;
  }

  // How many transactions side by side a batch of n runs goes in: one for a small batch, and no
  // more than the connections to be had. The extra connections are for a backlog only: once the
  // batches are small again they are given back, so that a fleet of caught-up stations holds one
  // connection each.
  std::size_t Ways(std::size_t n) {
    const std::size_t wanted = std::clamp<std::size_t>(n / PartRuns, 1, MostWays);
    if (wanted == 1) Others.clear();
    while (Others.size() + 1 < wanted && OpenAnother) {
      try {
        Others.push_back(OpenAnother());
      } catch (const std::exception&) {
        OpenAnother = nullptr;
      }
    }
    return std::min(wanted, Others.size() + 1);
  }

  // The same batch in one transaction, a statement for each run that leaves a run id there
  // already as it is. Two such transactions that deadlock (each waiting for a run id the other
  // wrote) are told so by the server, and the one it ends is tried again.
  TWrittenAll OneByOne(const std::vector<TRunRecord>& records) {
    constexpr int Tries = 3;
    std::string lost;
    for (int attempt = 0; attempt < Tries; ++attempt) {
      TWrittenAll all;
      Db->Begin();
      try {
        for (const TRunRecord& x : records)
          all.Written.push_back(InsertAlone(x));
        Db->Commit();
        return all;
      } catch (const ERaced& e) {
        Db->Rollback();
        lost = e.what();
      } catch (const std::exception& e) {
        Db->Rollback();
        return {{}, e.what()};
      }
    }
    return {{}, lost};
  }

  // Which of the records' run ids the server holds.
  static std::unordered_set<std::string> Held(TConnection& c,
                                              const std::vector<TRunRecord>& records,
                                              std::size_t from, std::size_t to) {
    constexpr std::size_t Asked = 500;
    std::unordered_set<std::string> there;
    TParams ids;
    for (std::size_t i = from; i < to; ++i) {
      if (!records[i].RunId.empty()) ids.emplace_back(records[i].RunId);
      if (ids.size() == Asked || (i + 1 == to && !ids.empty())) {
        c.Query("SELECT run_uuid FROM runs WHERE run_uuid IN (" + Marks(ids.size()) + ")", ids,
                [&](const TRow& r) { there.insert(r.Text(0)); });
        ids.clear();
      }
    }
    return there;
  }

  // n ids of the runs' own sequence, in its order, as rows inserted one by one would get.
  static std::vector<std::int64_t> NewIds(TConnection& c, std::size_t n) {
    std::vector<std::int64_t> ids;
    if (n == 0) return ids;
    ids.reserve(n);
    c.Query("SELECT nextval(pg_get_serial_sequence('runs', 'id')) FROM generate_series(1, ?)",
            {std::int64_t(n)}, [&](const TRow& r) { ids.push_back(r.Int(0)); });
    if (ids.size() != n) throw EStore("the server gave fewer run ids than asked");
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // A part's new runs copied in on c, and what they add to the totals and trends gathered.
  void CopyRows(TConnection& c, const std::vector<TRunRecord>& records, TPart& part) const {
    if (part.Fresh.empty()) return;
    std::string runs, pins, readings;
    for (std::size_t k = 0; k < part.Fresh.size(); ++k) {
      const TRunRecord& x = records[part.Fresh[k]];
      const TRows rows = RowsOf(x, Kind == TStoreKind::Spool);
      // Each row led by its run's id.
      const std::string id = std::to_string(part.Ids[k]) + '\t';
      runs += id;
      db::AppendCopyRow(runs, rows.Run.data(), rows.Run.size());
      for (const auto& [out, values, width] :
           {std::tuple{&pins, &rows.Pins, PinWidth},
            std::tuple{&readings, &rows.Readings, ReadingWidth}}) {
        for (std::size_t i = 0; i + width <= values->size(); i += width) {
          *out += id;
          db::AppendCopyRow(*out, values->data() + i, width);
        }
      }
      // The totals a run adds, all of the batch's together, as Insert adds each run's.
      if (Kind != TStoreKind::Results) continue;
      AddTotalsOf(part.Totals, x);
      const TRunTotals counted = RunTotalsOf(x);
      for (const auto& [key, n] : counted.Runs)
        part.RunTotals.Runs[key] += n;
      for (const auto& [key, n] : counted.Lines)
        part.RunTotals.Lines[key] += n;
      if (x.Serial && x.Job == TJob::Test)
        AddSerialRun(part.SerialDays, x.StartedMs, x.Station, x.Port, *x.Serial, part.Ids[k],
                     VerdictName(x));
      if (x.Serial)
        for (const auto& [key, cv] : TrendsOf(x))
          part.Trends.emplace_back(*x.Serial, key, cv);
    }
    c.CopyIn(std::string("COPY runs (id, ") + db::RunRowColumns + ") FROM STDIN", runs);
    if (!pins.empty())
      c.CopyIn(std::string("COPY pins (run_id, ") + PinColumns + ") FROM STDIN", pins);
    if (!readings.empty())
      c.CopyIn(std::string("COPY readings (run_id, ") + ReadingColumns + ") FROM STDIN", readings);
  }

  using TRows = db::TRows;
  static constexpr const char* PinColumns = db::PinColumns;
  static constexpr std::size_t PinWidth = db::PinWidth;
  static constexpr const char* ReadingColumns = db::ReadingColumns;
  static constexpr std::size_t ReadingWidth = db::ReadingWidth;
  static TRows RowsOf(const TRunRecord& x, bool destination) { return db::RowsOf(x, destination); }

  // Insert-if-absent by the run's id: a run that is there already is left as it is, pins and
  // readings included.
  static std::string InsertRun(std::size_t values) {
    return std::string("INSERT INTO runs (") + db::RunRowColumns + ") VALUES (" + Marks(values) +
           ") ON CONFLICT (run_uuid) DO NOTHING RETURNING id";
  }

  // A spool takes its runs out by run id alone: a run that came without one is given one.
  const TRunRecord& Named(const TRunRecord& x, TRunRecord& copy) const {
    if (Kind != TStoreKind::Spool || !x.RunId.empty()) return x;
    copy = x;
    copy.RunId = NewRunId();
    return copy;
  }

  // The run of that run id found there already: the same run again, or another one.
  TWritten Existing(const TRunRecord& x) {
    const std::vector<TRunRecord> found = Query({.RunId = x.RunId}, TDetail::All);
    if (found.empty()) throw EStore("run " + x.RunId + " was neither written nor found");
    return {found[0].Id, SameRun(found[0], x) ? TKept::Repeat : TKept::Conflict};
  }

  // A record and its pins and readings, inside the caller's transaction: the pins in one
  // statement and the readings in another.
  TWritten Insert(const TRunRecord& x) {
    TRows rows = RowsOf(x, Kind == TStoreKind::Spool);
    std::int64_t id = 0;
    Db->Query(InsertRun(rows.Run.size()), rows.Run, [&](const TRow& r) { id = r.Int(0); });
    if (id == 0) return Existing(x);
    for (const auto& [table, columns, values, width, kept] :
         {std::tuple{"pins", PinColumns, &rows.Pins, PinWidth, &PinStatements},
          std::tuple{"readings", ReadingColumns, &rows.Readings, ReadingWidth,
                     &ReadingStatements}}) {
      if (values->empty()) continue;
      TParams params;
      params.reserve(values->size() + values->size() / width);
      for (std::size_t i = 0; i < values->size(); i += width) {
        params.emplace_back(id);
        params.insert(
            params.end(), std::make_move_iterator(values->begin() + static_cast<std::ptrdiff_t>(i)),
            std::make_move_iterator(values->begin() + static_cast<std::ptrdiff_t>(i + width)));
      }
      const std::string& sql = Kept(
          *kept, values->size() / width,
          [table = table, columns = columns](const std::string& list) {
            return std::string("INSERT INTO ") + table + " (run_id, " + columns + ") VALUES " +
                   list;
          },
          width + 1);
      Db->Exec(sql, params);
    }
    if (Kind == TStoreKind::Results) {
      AddTotals(TotalsOf(x));
      AddRunTotals(RunTotalsOf(x));
      if (x.Serial) AddTrends(TrendsOf(x), *x.Serial);
      if (x.Serial && x.Job == TJob::Test) {
        TSerialDays days;
        AddSerialRun(days, x.StartedMs, x.Station, x.Port, *x.Serial, id, VerdictName(x));
        AddSerialDays(days);
      }
    }
    return {id, TKept::New};
  }

  // A day, station and port's runs that ended alike (job, verdict, versions before and after, -1
  // for none, and whether a serial was read), and its failed pins by line and job.
  using TRunKey = std::tuple<std::int64_t, std::string, std::string, std::string, std::string,
                             std::int64_t, std::int64_t, std::int64_t>;
  using TLineKey =
      std::tuple<std::int64_t, std::string, std::string, std::string, std::int64_t, std::string>;
  struct TRunTotals {
    std::map<TRunKey, std::int64_t> Runs;
    std::map<TLineKey, std::int64_t> Lines;
  };
  static constexpr const char* RunTotalsKey =
      "day, station, port, job, verdict, version_before, version_after, serial_known";
  static constexpr const char* LineTotalsKey = "day, station, port, job, pin, line";

  // What a run adds, from its stored row's values; the runs of an older store are added alike
  // from their rows.
  struct TRunFacts {
    std::int64_t StartedMs = 0;
    std::string Station, Port, Job, Verdict;
    std::optional<std::int64_t> Before, After;
    bool SerialKnown = false;
  };
  static void AddRun(TRunTotals& t, const TRunFacts& r) {
    ++t.Runs[{DayOf(r.StartedMs), r.Station, r.Port, r.Job, r.Verdict, r.Before.value_or(-1),
              r.After.value_or(-1), r.SerialKnown ? 1 : 0}];
  }
  static void AddFailedPin(TRunTotals& t, const TRunFacts& r, std::int64_t pin,
                           const std::string& line) {
    ++t.Lines[{DayOf(r.StartedMs), r.Station, r.Port, r.Job, pin, line}];
  }

  static TRunTotals RunTotalsOf(const TRunRecord& x) {
    const auto wide = [](const std::optional<int>& v) {
      return v ? std::optional<std::int64_t>(*v) : std::nullopt;
    };
    const TRunFacts facts{x.StartedMs,          x.Station,           x.Port,
                          JobName(x),           VerdictName(x),      wide(x.VersionBefore),
                          wide(x.VersionAfter), x.Serial.has_value()};
    TRunTotals t;
    AddRun(t, facts);
    for (const TStoredPin& p : x.Pins)
      if (p.Passed == false) AddFailedPin(t, facts, p.Pin, p.Line);
    return t;
  }

  static std::pair<TParams, TParams> RunTotalsParams(const TRunTotals& t) {
    std::pair<TParams, TParams> p;
    for (const auto& [k, n] : t.Runs) {
      const auto& [day, station, port, job, verdict, before, after, serial] = k;
      for (TValue v : {TValue(day), TValue(station), TValue(port), TValue(job), TValue(verdict),
                       TValue(before), TValue(after), TValue(serial), TValue(n)})
        p.first.push_back(std::move(v));
    }
    for (const auto& [k, n] : t.Lines) {
      const auto& [day, station, port, job, pin, line] = k;
      for (TValue v : {TValue(day), TValue(station), TValue(port), TValue(job), TValue(pin),
                       TValue(line), TValue(n)})
        p.second.push_back(std::move(v));
    }
    return p;
  }

  static std::string CountUpsert(const char* table, const char* key) {
    return std::string(" ON CONFLICT (") + key + ") DO UPDATE SET n = " + table + ".n + excluded.n";
  }

  // Rows of counts added to a table's, inside the caller's transaction: each key once per
  // statement, as PostgreSQL requires.
  static void AddCounts(TConnection& c, const char* table, const char* key, std::size_t width,
                        const TParams& values) {
    const std::size_t rows = 200 * width;
    for (std::size_t from = 0; from < values.size(); from += rows) {
      const std::size_t to = std::min(values.size(), from + rows);
      std::string list;
      for (std::size_t i = from; i < to; i += width)
        list += (i > from ? ", (" : "(") + Marks(width) + ")";
      c.Exec(std::string("INSERT INTO ") + table + " (" + key + ", n) VALUES " + list +
                 CountUpsert(table, key),
             TParams(values.begin() + std::ptrdiff_t(from), values.begin() + std::ptrdiff_t(to)));
    }
  }

  void AddRunTotals(const TRunTotals& t) { AddRunTotals(*Db, t); }
  static void AddRunTotals(TConnection& c, const TRunTotals& t) {
    const auto [runs, lines] = RunTotalsParams(t);
    AddCounts(c, "run_days", RunTotalsKey, 9, runs);
    AddCounts(c, "line_days", LineTotalsKey, 7, lines);
  }

  // A programmer's first and last test run of a day, station and port, each told by its start
  // time, its id (for runs that started together) and its verdict.
  struct TRunEnd {
    std::int64_t Ms = 0, Id = 0;
    std::string Verdict;
    auto Order() const { return std::tie(Ms, Id); }
  };
  struct TSerialDay {
    TRunEnd First, Last;
  };
  using TSerialDayKey = std::tuple<std::int64_t, std::string, std::string, std::string>;
  using TSerialDays = std::map<TSerialDayKey, TSerialDay>;
  static constexpr const char* SerialDaysColumns =
      "day, station, port, serial, first_ms, first_id, first_verdict, last_ms, last_id, "
      "last_verdict";
  static constexpr std::size_t SerialDaysWidth = 10;

  static void AddSerialRun(TSerialDays& days, std::int64_t startedMs, const std::string& station,
                           const std::string& port, const std::string& serial, std::int64_t id,
                           const std::string& verdict) {
    const TRunEnd run{startedMs, id, verdict};
    const auto [it, fresh] =
        days.try_emplace({DayOf(startedMs), station, port, serial}, TSerialDay{run, run});
    if (fresh) return;
    if (run.Order() < it->second.First.Order()) it->second.First = run;
    if (run.Order() > it->second.Last.Order()) it->second.Last = run;
  }

  // A run recorded late (forwarded from a spool) may start before the day's first run kept, or
  // after its last, or neither: each end is taken over only by a run beyond it. Every expression
  // reads the row as it was.
  static std::string SerialDaysUpsert() {
    const auto end = [](const std::string& e, const char* beyond) {
      const std::string t = "serial_days." + e, x = "excluded." + e;
      const std::string when = x + "_ms " + beyond + " " + t + "_ms OR (" + x + "_ms = " + t +
                               "_ms AND " + x + "_id " + beyond + " " + t + "_id)";
      std::string set;
      for (const char* c : {"_ms", "_id", "_verdict"})
        set += std::string(set.empty() ? "" : ", ") + e + c + " = CASE WHEN " + when + " THEN " +
               x + c + " ELSE " + t + c + " END";
      return set;
    };
    return " ON CONFLICT (day, station, port, serial) DO UPDATE SET " + end("first", "<") + ", " +
           end("last", ">");
  }

  // Inside the caller's transaction; each key once per statement, as PostgreSQL requires.
  void AddSerialDays(const TSerialDays& days) { AddSerialDays(*Db, days); }
  static void AddSerialDays(TConnection& c, const TSerialDays& days) {
    constexpr std::size_t Rows = 200;
    for (auto from = days.begin(); from != days.end();) {
      std::string list;
      TParams p;
      auto to = from;
      for (std::size_t i = 0; i < Rows && to != days.end(); ++i, ++to) {
        list += (i ? ", (" : "(") + Marks(SerialDaysWidth) + ")";
        const auto& [day, station, port, serial] = to->first;
        const TSerialDay& d = to->second;
        for (TValue v : {TValue(day), TValue(station), TValue(port), TValue(serial),
                         TValue(d.First.Ms), TValue(d.First.Id), TValue(d.First.Verdict),
                         TValue(d.Last.Ms), TValue(d.Last.Id), TValue(d.Last.Verdict)})
          p.push_back(std::move(v));
      }
      c.Exec(std::string("INSERT INTO serial_days (") + SerialDaysColumns + ") VALUES " + list +
                 SerialDaysUpsert(),
             p);
      from = to;
    }
  }

  // The runs before the step that made these, added in batches as the other totals are.
  void BuildSerialDays(const std::function<void(std::int64_t, std::int64_t)>& progress) {
    BuildFrom("serial_days_built", 20000, progress, [this](std::int64_t done, std::int64_t next) {
      TSerialDays days;
      Db->Query(
          "SELECT id, started_ms, station, port, serial, verdict FROM runs WHERE id > ? AND id "
          "<= ? AND (job || '') = 'test' AND serial IS NOT NULL",
          {done, next}, [&](const TRow& r) {
            AddSerialRun(days, r.Int(1), r.Text(2), r.Text(3), r.Text(4), r.Int(0), r.Text(5));
          });
      AddSerialDays(days);
    });
  }

  // A day, station and port's totals of one judged reading.
  using TDayKey = std::tuple<std::int64_t, std::string, std::string, TReadingKey>;
  using TDayTotals = std::map<TDayKey, TReadingTotals>;
  static constexpr const char* TotalsColumns =
      "day, station, port, command, pin, drive_word, low, high, n, total, squares, least, most, "
      "marginal, outside, stuck";
  static constexpr std::size_t TotalsWidth = 16;

  static std::int64_t DayOf(std::int64_t ms) { return ms / DayMs - (ms % DayMs < 0); }

  static void AddReading(TDayTotals& totals, std::int64_t startedMs, const std::string& station,
                         const std::string& port, const TReadingKey& key, std::int64_t centivolts) {
    totals[{DayOf(startedMs), station, port, key}].Add(key, centivolts);
  }

  static void AddTotalsOf(TDayTotals& totals, const TRunRecord& x) {
    if (x.Job != TJob::Test) return;
    for (const TStoredReading& rd : x.Readings)
      if (rd.Low && rd.High)
        AddReading(totals, x.StartedMs, x.Station, x.Port,
                   {rd.Command, rd.Pin, rd.DriveWord, *rd.Low, *rd.High}, rd.Centivolts);
  }

  static TDayTotals TotalsOf(const TRunRecord& x) {
    TDayTotals totals;
    AddTotalsOf(totals, x);
    return totals;
  }

  static TParams TotalsParams(TDayTotals::const_iterator from, TDayTotals::const_iterator to) {
    // Each value made in its place: a run's totals are some 350 of them.
    TParams p;
    p.reserve(std::size_t(std::distance(from, to)) * TotalsWidth);
    for (auto it = from; it != to; ++it) {
      const auto& [day, station, port, k] = it->first;
      const TReadingTotals& t = it->second;
      p.emplace_back(day);
      p.emplace_back(station);
      p.emplace_back(port);
      for (std::int64_t v : {std::int64_t(k.Command), std::int64_t(k.Pin),
                             std::int64_t(k.DriveWord), k.Low, k.High, t.Count, t.Sum, t.Squares})
        p.emplace_back(v);
      p.push_back(Opt(t.Least));
      p.push_back(Opt(t.Most));
      for (std::int64_t v : {t.Marginal, t.Outside, t.Stuck})
        p.emplace_back(v);
    }
    return p;
  }

  // What a row of totals already there becomes with new ones added.
  static std::string TotalsUpsert() {
    std::string set;
    for (const char* c : {"n", "total", "squares", "marginal", "outside", "stuck"})
      set += std::string(set.empty() ? "" : ", ") + c + " = reading_days." + c + " + excluded." + c;
    return std::string(
               " ON CONFLICT (day, station, port, command, pin, drive_word, low, high) "
               "DO UPDATE SET ") +
           set +
           ", least = CASE WHEN reading_days.least IS NULL OR excluded.least < reading_days.least "
           "THEN excluded.least ELSE reading_days.least END"
           ", most = CASE WHEN reading_days.most IS NULL OR excluded.most > reading_days.most "
           "THEN excluded.most ELSE reading_days.most END";
  }

  // A statement of rows rows of values, made at its first use and kept: a run's statements are
  // the same text run after run, made and looked up without building them again. Kept up to
  // KeptRowsMost rows (a run has fewer pins, readings and totals); a longer one, as a batch of
  // many runs makes, is made afresh.
  static constexpr std::size_t KeptRowsMost = 64;
  const std::string& Kept(std::vector<std::string>& kept, std::size_t rows,
                          const std::function<std::string(const std::string&)>& make,
                          std::size_t width) {
    const auto made = [&] {
      std::string list;
      for (std::size_t i = 0; i < rows; ++i)
        list += (i ? ", (" : "(") + Marks(width) + ")";
      return make(list);
    };
    if (rows > KeptRowsMost) return Unkept = made();
    if (kept.size() <= rows) kept.resize(rows + 1);
    if (kept[rows].empty()) kept[rows] = made();
    return kept[rows];
  }

  // Inside the caller's transaction; each key once per statement, as PostgreSQL requires.
  void AddTotals(const TDayTotals& totals) {
    constexpr std::size_t Rows = 200;
    for (auto from = totals.begin(); from != totals.end();) {
      auto to = from;
      std::size_t rows = 0;
      while (rows < Rows && to != totals.end()) {
        ++to;
        ++rows;
      }
      const std::string& sql = Kept(
          TotalsStatements, rows,
          [](const std::string& list) {
            return std::string("INSERT INTO reading_days (") + TotalsColumns + ") VALUES " + list +
                   TotalsUpsert();
          },
          TotalsWidth);
      Db->Exec(sql, TotalsParams(from, to));
      from = to;
    }
  }
  // The same on another connection, as the parts of a batch add theirs side by side: each
  // statement made afresh, touching nothing of the store's.
  static void AddTotals(TConnection& c, const TDayTotals& totals) {
    constexpr std::size_t Rows = 200;
    for (auto from = totals.begin(); from != totals.end();) {
      auto to = from;
      std::string list;
      for (std::size_t i = 0; i < Rows && to != totals.end(); ++i, ++to)
        list += (i ? ", (" : "(") + Marks(TotalsWidth) + ")";
      c.Exec(std::string("INSERT INTO reading_days (") + TotalsColumns + ") VALUES " + list +
                 TotalsUpsert(),
             TotalsParams(from, to));
      from = to;
    }
  }

  // The runs before the steps that made the totals, added in batches of runs, each batch in a
  // transaction of its own that also notes how far it came: an opening cut short goes on where
  // it stopped, and two at once never add a run twice.
  // The job is compared as an expression: a planner that walked the index of jobs for it would
  // read every test run of the store for each batch.
  void BuildTotals(const std::function<void(std::int64_t, std::int64_t)>& progress) {
    BuildFrom("reading_days_built", 2000, progress, [this](std::int64_t done, std::int64_t next) {
      TDayTotals totals;
      Db->Query(
          "SELECT runs.started_ms, runs.station, runs.port, readings.command, readings.pin, "
          "readings.drive_word, readings.low, readings.high, readings.centivolts FROM runs "
          "JOIN readings ON readings.run_id = runs.id WHERE runs.id > ? AND runs.id <= ? AND "
          "(runs.job || '') = 'test' AND readings.low IS NOT NULL AND readings.high IS NOT NULL",
          {done, next}, [&](const TRow& r) {
            AddReading(totals, r.Int(0), r.Text(1), r.Text(2),
                       {int(r.Int(3)), int(r.Int(4)), int(r.Int(5)), r.Int(6), r.Int(7)}, r.Int(8));
          });
      AddTotals(totals);
    });
    BuildFrom("run_days_built", 20000, progress, [this](std::int64_t done, std::int64_t next) {
      TRunTotals totals;
      const auto facts = [](const TRow& r) {
        return TRunFacts{r.Int(0),  r.Text(1),     r.Text(2),     r.Text(3),
                         r.Text(4), r.OptInt64(5), r.OptInt64(6), r.Int(7) != 0};
      };
      const std::string columns =
          "runs.started_ms, runs.station, runs.port, runs.job, runs.verdict, "
          "runs.version_before, runs.version_after, CASE WHEN runs.serial IS NULL THEN 0 ELSE 1 "
          "END";
      Db->Query("SELECT " + columns + " FROM runs WHERE id > ? AND id <= ?", {done, next},
                [&](const TRow& r) { AddRun(totals, facts(r)); });
      Db->Query("SELECT " + columns +
                    ", pins.pin, pins.line FROM runs JOIN pins ON pins.run_id = runs.id WHERE "
                    "runs.id > ? AND runs.id <= ? AND pins.passed = 0",
                {done, next},
                [&](const TRow& r) { AddFailedPin(totals, facts(r), r.Int(8), r.Text(9)); });
      AddRunTotals(totals);
    });
  }

  // A statement of a batch that builds totals may take this long, on a busy server.
  static constexpr int BuildStatementMs = 120000;

  // One table of totals built: batches of runs (done, next] added by add.
  void BuildFrom(const std::string& built, std::int64_t batch,
                 const std::function<void(std::int64_t, std::int64_t)>& progress,
                 const std::function<void(std::int64_t, std::int64_t)>& add) {
    for (;;) {
      Db->Begin();
      try {
        // A batch reads and adds up thousands of runs: on a busy server far more than one run's
        // statements are given, and a batch cut off would leave the store unopened. Its own
        // bound, for this transaction alone.
        if (Db->Dialect() == TDialect::Postgres) Db->LongerStatements(BuildStatementMs);
        // Two openings at once take turns by the row that says how far it came (SQLite's write
        // lock is taken by Begin): a lock of this store's alone, so stores of other schemas on
        // the server are built side by side.
        std::int64_t upto = 0, done = 0;
        Db->Query("SELECT upto, done FROM " + built +
                      (Db->Dialect() == TDialect::Postgres ? " FOR UPDATE" : ""),
                  {}, [&](const TRow& r) {
                    upto = r.Int(0);
                    done = r.Int(1);
                  });
        if (done >= upto) {
          Db->Commit();
          return;
        }
        const std::int64_t next = std::min(upto, done + batch);
        add(done, next);
        Db->Exec("UPDATE " + built + " SET done = ?", {next});
        Db->Commit();
        if (progress) progress(next, upto);
      } catch (...) {
        Db->Rollback();
        throw;
      }
    }
  }

  // A batch goes to PostgreSQL as up to MostWays transactions side by side, of at least
  // PartRuns runs each.
  static constexpr std::size_t PartRuns = 25, MostWays = 6;

  // A part of a batch: the places of its new runs in the batch and their ids, and what they add
  // to the totals and the trends (in the runs' order).
  struct TPart {
    std::vector<std::size_t> Fresh;
    std::vector<std::int64_t> Ids;
    TDayTotals Totals;
    TRunTotals RunTotals;
    TSerialDays SerialDays;
    std::vector<std::tuple<std::string, TReadingKey, std::int64_t>> Trends;
    bool Raced = false;  // another session wrote one of its run ids meanwhile
    std::optional<std::string> Failure;
  };

  // A part in a transaction of its own on c: its rows copied in, then what only its programmers'
  // rows hold, then the totals every part adds to, each table's rows in their key's order, so
  // that two parts wait for each other's commit there rather than deadlock. Touches nothing of
  // the store's but c, so that parts go on threads side by side.
  void WritePart(TConnection& c, const std::vector<TRunRecord>& records, TPart& part) const {
    if (part.Fresh.empty()) return;
    try {
      c.Begin();
    } catch (const std::exception& e) {
      part.Failure = e.what();
      return;
    }
    try {
      CopyRows(c, records, part);
      AddSerialDays(c, part.SerialDays);
      MergeTrends(c, part.Trends);
      AddTotals(c, part.Totals);
      AddRunTotals(c, part.RunTotals);
      c.Commit();
    } catch (const ERaced&) {
      part.Raced = true;
      Quietly(c);
    } catch (const std::exception& e) {
      part.Failure = e.what();
      Quietly(c);
    }
  }

  // A transaction rolled back on a connection that may be gone.
  static void Quietly(TConnection& c) {
    try {
      c.Rollback();
    } catch (const std::exception&) {
    }
  }

  // A run's values of its judged readings for the programmers' trends: each reading's first
  // counted value.
  using TRunTrends = std::map<TReadingKey, std::int64_t>;
  static TRunTrends TrendsOf(const TRunRecord& x) {
    TRunTrends values;
    if (x.Job != TJob::Test || !x.Serial) return values;
    for (const TStoredReading& rd : x.Readings) {
      if (!rd.Low || !rd.High) continue;
      const TReadingKey key{rd.Command, rd.Pin, rd.DriveWord, *rd.Low, *rd.High};
      if (TTrend::Counts(key, rd.Centivolts)) values.emplace(key, rd.Centivolts);
    }
    return values;
  }

  static constexpr const char* TrendInsertColumns =
      "serial, command, pin, drive_word, low, high, n, near, near_bits, f0, l0";
  static constexpr std::size_t TrendInsertWidth = 11;

  // A new value of a programmer's reading: a new row holds it alone; a row already there counts
  // it, keeps it among the first values while there are fewer than ten, and puts it in the ring
  // at the place of the value it replaces (whose nearness it takes over). Every expression reads
  // the row as it was.
  static std::string TrendUpsert() {
    const std::string t = "reading_trends.", at = "CAST(" + t + "n % 10 AS INTEGER)";
    std::string set = "n = " + t + "n + 1, near = " + t + "near + excluded.near - ((" + t +
                      "near_bits >> " + at + ") & 1), near_bits = (" + t +
                      "near_bits & ~(CAST(1 "
                      "AS BIGINT) << " +
                      at + ")) | (excluded.near << " + at + ")";
    for (int i = 1; i < 10; ++i) {
      const std::string f = "f" + std::to_string(i);
      set += ", " + f + " = CASE WHEN " + t + "n = " + std::to_string(i) +
             " THEN excluded.f0 ELSE " + t + f + " END";
    }
    for (int i = 0; i < 10; ++i) {
      const std::string l = "l" + std::to_string(i);
      set += ", " + l + " = CASE WHEN " + at + " = " + std::to_string(i) +
             " THEN excluded.l0 ELSE " + t + l + " END";
    }
    return " ON CONFLICT (serial, command, pin, drive_word, low, high) DO UPDATE SET " + set;
  }

  static TParams TrendParams(const std::string& serial, const TRunTrends& values) {
    TParams p;
    p.reserve(values.size() * TrendInsertWidth);
    for (const auto& [k, cv] : values) {
      const std::int64_t near = NearOf(k, cv) ? 1 : 0;
      p.emplace_back(serial);
      for (std::int64_t v :
           {std::int64_t(k.Command), std::int64_t(k.Pin), std::int64_t(k.DriveWord), k.Low, k.High,
            std::int64_t(1), near, near, cv, cv})
        p.emplace_back(v);
    }
    return p;
  }

  // Inside the caller's transaction, in one statement: a run holds each reading once.
  void AddTrends(const TRunTrends& values, const std::string& serial) {
    if (values.empty()) return;
    const std::string& sql = Kept(
        TrendStatements, values.size(),
        [](const std::string& list) {
          return std::string("INSERT INTO reading_trends (") + TrendInsertColumns + ") VALUES " +
                 list + TrendUpsert();
        },
        TrendInsertWidth);
    Db->Exec(sql, TrendParams(serial, values));
  }

  // A row of reading_trends, whole: the values past its count are none.
  static constexpr std::size_t TrendWidth = 9 + 2 * TrendRuns;
  static void AddTrendRow(TParams& p, const std::string& serial, const TReadingKey& k,
                          const TTrend& t) {
    for (TValue v : {TValue(serial), TValue(std::int64_t(k.Command)), TValue(std::int64_t(k.Pin)),
                     TValue(std::int64_t(k.DriveWord)), TValue(k.Low), TValue(k.High),
                     TValue(t.Count), TValue(t.Near), TValue(t.NearBits)})
      p.push_back(std::move(v));
    for (std::size_t i = 0; i < std::size_t(TrendRuns); ++i)
      p.push_back(std::int64_t(i) < t.Count ? TValue(t.First[i]) : TValue());
    for (std::size_t i = 0; i < std::size_t(TrendRuns); ++i)
      p.push_back(std::int64_t(i) < t.Count ? TValue(t.Ring[i]) : TValue());
  }

  // What a row of reading_trends there already (t) becomes when the values of a trend of its
  // own (excluded: as a new row holds them) come after its own, as if each had been added to it
  // in turn. Its first values go on where t's stopped. The values t's count had come to fall on
  // the ring's places from where t's count points, so place j takes the later trend's place
  // (j - t.n) mod 10 when that one was written, and keeps t's otherwise; its nearness with it.
  // Every expression reads the row as it was.
  static std::string TrendMerge() {
    static_assert(TrendRuns == 10, "the merge counts ten places");
    // The later trend's value at a place: CASE place WHEN 0 THEN excluded.f0 ...
    const auto at = [](const std::string& place, const char* ring) {
      std::string c = "CASE " + place;
      for (int i = 0; i < TrendRuns; ++i)
        c += " WHEN " + std::to_string(i) + " THEN excluded." + ring + std::to_string(i);
      return c + " END";
    };
    std::string set = "n = t.n + excluded.n";
    for (int i = 0; i < TrendRuns; ++i) {
      const std::string f = "f" + std::to_string(i), place = std::to_string(i);
      set += ", " + f + " = CASE WHEN t.n > " + place + " THEN t." + f + " ELSE " +
             at(place + " - t.n", "f") + " END";
    }
    std::string bits, near;
    for (int j = 0; j < TrendRuns; ++j) {
      const std::string l = "l" + std::to_string(j), place = std::to_string(j);
      const std::string from = "CAST(((" + place + " - t.n) % 10 + 10) % 10 AS INTEGER)";
      const std::string written = "excluded.n > " + from;
      set +=
          ", " + l + " = CASE WHEN " + written + " THEN " + at(from, "l") + " ELSE t." + l + " END";
      const std::string bit = "(CASE WHEN " + written + " THEN (excluded.near_bits >> " + from +
                              ") & 1 ELSE (t.near_bits >> " + place + ") & 1 END)";
      bits += (j ? " | (" : "(") + bit + " << " + place + ")";
      near += (j ? " + " : "") + bit;
    }
    return set + ", near = " + near + ", near_bits = " + bits;
  }

  // PostgreSQL: a batch's values of programmers' readings, in the batch's order, folded into
  // reading_trends on the server in one statement. Each programmer's reading's values of the
  // batch make a trend of their own here; the statement takes those as a column each and adds
  // each to its row there (TrendMerge) or makes the row. The upsert holds each row it adds to
  // until the transaction ends, so a station or another forwarder that writes the same
  // programmer meanwhile waits and then adds to the row as it left it. The rows go in the key's
  // order, as a run's own do, so that two writers wait for each other rather than deadlock.
  static void MergeTrends(
      TConnection& c,
      const std::vector<std::tuple<std::string, TReadingKey, std::int64_t>>& values) {
    if (values.empty()) return;
    std::map<std::pair<std::string, TReadingKey>, TTrend> batch;
    for (const auto& [serial, key, cv] : values)
      batch[{serial, key}].Add(key, cv);
    // A programmer's reading with one value in the batch, as most are, goes as a run's own
    // does (TrendUpsert: fewer columns and less to work out per row); the others merge whole.
    for (const bool one : {true, false}) {
      const std::size_t width = one ? TrendInsertWidth : TrendWidth;
      std::vector<std::string> arrays(width, "{");
      TParams row;
      for (const auto& [at, t] : batch) {
        if ((t.Count == 1) != one) continue;
        row.clear();
        AddTrendRow(row, at.first, at.second, t);
        for (std::size_t i = 0; i < width; ++i) {
          if (arrays[i].size() > 1) arrays[i] += ',';
          // The single value's row: its first value and its ring's first place.
          db::AppendArrayElement(arrays[i], row[one && i == 10 ? 9 + TrendRuns : i]);
        }
      }
      if (arrays[0].size() == 1) continue;
      TParams columns;
      std::string typed;
      for (std::size_t i = 0; i < width; ++i) {
        columns.emplace_back(std::move(arrays[i] += '}'));
        typed += std::string(i ? ", " : "") + "?::" +
                 (i == 0  ? "text"
                  : i < 4 ? "integer"
                          : "bigint") +
                 "[]";
      }
      c.Exec(one ? std::string("INSERT INTO reading_trends (") + TrendInsertColumns +
                       ") SELECT * FROM unnest(" + typed + ")" + TrendUpsert()
                 : "INSERT INTO reading_trends AS t (" + db::TrendColumns() +
                       ") SELECT * FROM unnest(" + typed +
                       ") ON CONFLICT (serial, command, pin, drive_word, low, high) DO UPDATE "
                       "SET " +
                       TrendMerge(),
             columns);
    }
  }

  // Values of programmers' readings, in the order their runs were recorded, added to the rows
  // of reading_trends: the rows of their serials read (and held, on PostgreSQL, until the
  // transaction ends), the values added here, and the rows written back whole.
  void FoldTrends(const std::vector<std::tuple<std::string, TReadingKey, std::int64_t>>& values,
                  const std::set<std::string>& serials) {
    if (values.empty()) return;
    const std::string columns = db::TrendColumns();
    constexpr std::size_t Width = TrendWidth;
    std::string replace;
    for (const char* c : {"n", "near", "near_bits"})
      replace += std::string(replace.empty() ? "" : ", ") + c + " = excluded." + c;
    for (const char* ring : {"f", "l"})
      for (int i = 0; i < TrendRuns; ++i) {
        const std::string c = ring + std::to_string(i);
        replace += ", " + c + " = excluded." + c;
      }
    std::map<std::pair<std::string, TReadingKey>, TTrend> trends;
    std::vector<std::string> chosen(serials.begin(), serials.end());
    for (std::size_t from = 0; from < chosen.size(); from += 500) {
      const std::size_t to = std::min(chosen.size(), from + 500);
      Db->Query("SELECT " + columns + " FROM reading_trends WHERE serial IN (" + Marks(to - from) +
                    ")" + (Db->Dialect() == TDialect::Postgres ? " FOR UPDATE" : ""),
                TParams(chosen.begin() + std::ptrdiff_t(from), chosen.begin() + std::ptrdiff_t(to)),
                [&](const TRow& r) {
                  TTrend& t =
                      trends[{r.Text(0),
                              {int(r.Int(1)), int(r.Int(2)), int(r.Int(3)), r.Int(4), r.Int(5)}}];
                  t.Count = r.Int(6);
                  t.Near = r.Int(7);
                  t.NearBits = r.Int(8);
                  for (std::size_t i = 0; i < std::size_t(TrendRuns); ++i) {
                    const int f0 = 9 + int(i), l0 = 9 + TrendRuns + int(i);
                    t.First[i] = r.IsNull(f0) ? 0 : r.Int(f0);
                    t.Ring[i] = r.IsNull(l0) ? 0 : r.Int(l0);
                  }
                });
    }
    for (const auto& [serial, key, cv] : values)
      trends[{serial, key}].Add(key, cv);
    constexpr std::size_t Rows = 200;
    for (auto from = trends.begin(); from != trends.end();) {
      std::string list;
      TParams p;
      auto to = from;
      for (std::size_t i = 0; i < Rows && to != trends.end(); ++i, ++to) {
        list += (i ? ", (" : "(") + Marks(Width) + ")";
        AddTrendRow(p, to->first.first, to->first.second, to->second);
      }
      Db->Exec("INSERT INTO reading_trends (" + columns + ") VALUES " + list +
                   " ON CONFLICT (serial, command, pin, drive_word, low, high) DO UPDATE SET " +
                   replace,
               p);
      from = to;
    }
  }

  // The runs before the step that made the trends, in the order they were recorded, added in
  // batches as the totals are: each batch's programmers' rows read, the batch's values added to
  // them here, and the rows written back whole.
  void BuildTrends(const std::function<void(std::int64_t, std::int64_t)>& progress) {
    BuildFrom("reading_trends_built", 2000, progress, [&](std::int64_t done, std::int64_t next) {
      // The batch's values, each run's first counted one of a reading.
      std::vector<std::tuple<std::string, TReadingKey, std::int64_t>> values;
      std::set<std::pair<std::string, TReadingKey>> seen;
      std::int64_t run = 0;
      std::set<std::string> serials;
      Db->Query(
          "SELECT runs.id, runs.serial, readings.command, readings.pin, readings.drive_word, "
          "readings.low, readings.high, readings.centivolts FROM runs JOIN readings ON "
          "readings.run_id = runs.id WHERE runs.id > ? AND runs.id <= ? AND (runs.job || '') = "
          "'test' "
          "AND runs.serial IS NOT NULL AND readings.low IS NOT NULL AND readings.high IS NOT "
          "NULL ORDER BY runs.id, readings.seq",
          {done, next}, [&](const TRow& r) {
            if (r.Int(0) != run) {
              run = r.Int(0);
              seen.clear();
            }
            const TReadingKey key{int(r.Int(2)), int(r.Int(3)), int(r.Int(4)), r.Int(5), r.Int(6)};
            if (!TTrend::Counts(key, r.Int(7)) || !seen.emplace(r.Text(1), key).second) return;
            values.emplace_back(r.Text(1), key, r.Int(7));
            serials.insert(r.Text(1));
          });
      FoldTrends(values, serials);
    });
  }

  // Whether the totals hold every run: built up to date, and kept by the store's writers (a
  // spool's are not).
  std::optional<std::string> StoredKind() {
    std::optional<std::string> kind;
    Db->Query("SELECT kind FROM kiv_schema", {}, [&](const TRow& r) { kind = r.OptText(0); });
    return kind;
  }

  bool TotalsComplete() { return Built("reading_days_built") && Built("run_days_built"); }
  bool TrendsComplete() { return Built("reading_trends_built"); }
  bool Built(const std::string& table) {
    if (StoredKind() == "spool") return false;
    bool built = false;
    Db->Query("SELECT CASE WHEN done >= upto THEN 1 ELSE 0 END FROM " + table, {},
              [&](const TRow& r) { built = r.Int(0) != 0; });
    return built;
  }

  // PostgreSQL: the record in one statement, so one round trip and one transaction per run:
  // what forwarding a backlog to a server costs is the server's time, not the waits between its
  // answers.
  TWritten InsertAlone(const TRunRecord& x) {
    const TRows rows = RowsOf(x, Kind == TStoreKind::Spool);
    std::string sql = "WITH run AS (" + InsertRun(rows.Run.size()) + ")";
    TParams all = rows.Run;
    const auto add = [&](const char* table, const char* columns, const TParams& values,
                         const std::vector<const char*>& types) {
      if (values.empty()) return;
      std::string list;
      for (std::size_t i = 0; i < values.size(); ++i) {
        list += i % types.size() == 0 ? (i ? "), (" : "(") : ", ";
        list += std::string("?::") + types[i % types.size()];
      }
      sql += std::string(", ") + table + "_in AS (INSERT INTO " + table + " (run_id, " + columns +
             ") SELECT run.id, v.* FROM run, (VALUES " + list + ")) AS v(" + columns + "))";
      all.insert(all.end(), values.begin(), values.end());
    };
    add("pins", PinColumns, rows.Pins, {"integer", "text", "text", "integer", "integer", "text"});
    add("readings", ReadingColumns, rows.Readings,
        std::vector<const char*>(ReadingWidth, "integer"));
    if (Kind == TStoreKind::Results) {
      // Taken from the run's row, so a run that was there already adds nothing.
      const TDayTotals totals = TotalsOf(x);
      if (!totals.empty()) {
        static const char* const types[TotalsWidth] = {
            "bigint", "text",   "text",   "integer", "integer", "integer", "bigint", "bigint",
            "bigint", "bigint", "bigint", "bigint",  "bigint",  "bigint",  "bigint", "bigint"};
        const std::string list = TypedRows(types, TotalsWidth, totals.size());
        sql += std::string(", totals_in AS (INSERT INTO reading_days (") + TotalsColumns +
               ") SELECT v.* FROM run, (VALUES " + list + ")) AS v(" + TotalsColumns + ")" +
               TotalsUpsert() + ")";
        const TParams p = TotalsParams(totals.begin(), totals.end());
        all.insert(all.end(), p.begin(), p.end());
      }
      const auto [runs, lines] = RunTotalsParams(RunTotalsOf(x));
      for (const auto& [table, key, values, types] :
           {std::tuple{"run_days", RunTotalsKey, &runs,
                       std::vector<const char*>{"bigint", "text", "text", "text", "text", "bigint",
                                                "bigint", "integer", "bigint"}},
            std::tuple{"line_days", LineTotalsKey, &lines,
                       std::vector<const char*>{"bigint", "text", "text", "text", "integer", "text",
                                                "bigint"}}}) {
        if (values->empty()) continue;
        std::string list;
        for (std::size_t i = 0; i < values->size(); ++i) {
          list += i % types.size() == 0 ? (i ? "), (" : "(") : ", ";
          list += std::string("?::") + types[i % types.size()];
        }
        sql += std::string(", ") + table + "_in AS (INSERT INTO " + table + " (" + key +
               ", n) SELECT v.* FROM run, (VALUES " + list + ")) AS v(" + key + ", n)" +
               CountUpsert(table, key) + ")";
        all.insert(all.end(), values->begin(), values->end());
      }
      if (x.Serial && x.Job == TJob::Test) {
        // Both ends of a day the run alone would make: the upsert keeps the earlier first and
        // the later last.
        sql += std::string(", serial_days_in AS (INSERT INTO serial_days (") + SerialDaysColumns +
               ") SELECT v.day, v.station, v.port, v.serial, v.at, run.id, v.verdict, v.at, "
               "run.id, v.verdict FROM run, (VALUES (?::bigint, ?::text, ?::text, ?::text, "
               "?::bigint, ?::text)) AS v(day, station, port, serial, at, verdict)" +
               SerialDaysUpsert() + ")";
        for (TValue v : {TValue(DayOf(x.StartedMs)), TValue(x.Station), TValue(x.Port),
                         TValue(*x.Serial), TValue(x.StartedMs), TValue(VerdictName(x))})
          all.push_back(std::move(v));
      }
      const TRunTrends values = TrendsOf(x);
      if (!values.empty()) {
        static const char* const types[TrendInsertWidth] = {
            "text",   "integer", "integer", "integer", "bigint", "bigint",
            "bigint", "bigint",  "bigint",  "bigint",  "bigint"};
        const std::string list = TypedRows(types, TrendInsertWidth, values.size());
        sql += std::string(", trends_in AS (INSERT INTO reading_trends (") + TrendInsertColumns +
               ") SELECT v.* FROM run, (VALUES " + list + ")) AS v(" + TrendInsertColumns + ")" +
               TrendUpsert() + ")";
        const TParams p = TrendParams(*x.Serial, values);
        all.insert(all.end(), p.begin(), p.end());
      }
    }
    sql += " SELECT id FROM run";
    std::int64_t id = 0;
    Db->Query(sql, all, [&](const TRow& r) { id = r.Int(0); });
    if (id != 0) return {id, TKept::New};
    return Existing(x);
  }

  std::vector<TRunRecord> Query(const TFilter& f, TDetail detail) override {
    TParams params;
    const std::string where = Where(f, params);
    const std::string order = f.OldestFirst ? " ORDER BY id" : " ORDER BY started_ms DESC, id DESC";
    std::string sql = std::string("SELECT ") + RunColumns + " FROM runs" + where + order;
    if (f.Limit) {
      sql += " LIMIT ?";
      params.push_back(*f.Limit);
    }
    std::vector<TRunRecord> runs;
    Db->Query(sql, params, [&](const TRow& r) { runs.push_back(RunFromRow(r)); });
    if (detail == TDetail::Runs || runs.empty()) return runs;

    std::unordered_map<std::int64_t, std::size_t> index;
    for (std::size_t i = 0; i < runs.size(); ++i)
      index.emplace(runs[i].Id, i);
    const std::string chosen =
        " WHERE run_id IN (SELECT id FROM runs" + where + (f.Limit ? order + " LIMIT ?)" : ")");
    Db->Query(
        "SELECT run_id, pin, line, label, icon, passed, result FROM pins" + chosen +
            (detail == TDetail::FailedPins ? " AND passed = 0" : "") + " ORDER BY run_id, pin",
        params, [&](const TRow& r) {
          auto it = index.find(r.Int(0));
          if (it == index.end()) return;
          const int icon = int(r.Int(4));
          const std::optional<bool> passed = r.OptBool(5);
          // Runs recorded before the result was kept: told by icon and judgement.
          runs[it->second].Pins.push_back({int(r.Int(1)), r.Text(2), r.Text(3), icon, passed,
                                           r.IsNull(6) ? PinResultOf(icon, passed) : r.Text(6)});
        });
    if (detail == TDetail::FailedPins) return runs;
    Db->Query(
        "SELECT run_id, seq, command, channel, drive_word, centivolts, pin, low, high, passed "
        "FROM readings" +
            chosen + " ORDER BY run_id, seq",
        params, [&](const TRow& r) {
          auto it = index.find(r.Int(0));
          if (it == index.end()) return;
          TStoredReading rd;
          rd.Seq = int(r.Int(1));
          rd.Command = int(r.Int(2));
          rd.Channel = r.OptInt(3);
          rd.DriveWord = int(r.Int(4));
          rd.Centivolts = int(r.Int(5));
          rd.Pin = int(r.Int(6));
          rd.Low = r.OptInt(7);
          rd.High = r.OptInt(8);
          rd.Passed = r.OptBool(9);
          runs[it->second].Readings.push_back(rd);
        });
    return runs;
  }

  void Remove(const std::vector<std::string>& runIds) override {
    if (runIds.empty()) return;
    // A few hundred run ids to a statement: a forwarder's batch is a few statements.
    constexpr std::size_t Named = 250;
    Db->Begin();
    try {
      for (std::size_t from = 0; from < runIds.size(); from += Named) {
        const std::size_t n = std::min(Named, runIds.size() - from);
        const TParams ids(runIds.begin() + static_cast<std::ptrdiff_t>(from),
                          runIds.begin() + static_cast<std::ptrdiff_t>(from + n));
        const std::string chosen = "(SELECT id FROM runs WHERE run_uuid IN (" + Marks(n) + "))";
        Db->Exec("DELETE FROM readings WHERE run_id IN " + chosen, ids);
        Db->Exec("DELETE FROM pins WHERE run_id IN " + chosen, ids);
        Db->Exec("DELETE FROM runs WHERE run_uuid IN (" + Marks(n) + ")", ids);
      }
      Db->Commit();
    } catch (...) {
      Db->Rollback();
      throw;
    }
  }

  void Tidy() override { Db->Checkpoint(); }
  int Untidy() override { return Db->LogPages(); }

  std::int64_t Count() override {
    std::int64_t n = 0;
    Db->Query("SELECT COUNT(*) FROM runs", {}, [&](const TRow& r) { n = r.Int(0); });
    return n;
  }

  std::vector<std::pair<std::optional<std::string>, std::int64_t>> CountByDestination() override {
    std::vector<std::pair<std::optional<std::string>, std::int64_t>> counts;
    Db->Query("SELECT destination, COUNT(*) FROM runs GROUP BY destination ORDER BY destination",
              {}, [&](const TRow& r) { counts.emplace_back(r.OptText(0), r.Int(1)); });
    return counts;
  }

  std::int64_t Claim(const std::string& destination) override {
    std::int64_t claimed = 0;
    const auto unclaimed = [&] {
      Db->Query("SELECT COUNT(*) FROM runs WHERE destination IS NULL", {},
                [&](const TRow& r) { claimed = r.Int(0); });
    };
    // Asked first without the write lock: almost always there is none.
    unclaimed();
    if (claimed == 0) return 0;
    Db->Begin();
    try {
      unclaimed();
      if (claimed > 0)
        Db->Exec("UPDATE runs SET destination = ? WHERE destination IS NULL", {destination});
      Db->Commit();
    } catch (...) {
      Db->Rollback();
      throw;
    }
    return claimed;
  }

  TSummary Summarise(const TFilter& f, const TSummaryLimits& limits) override {
    return db::Summarise(
        *Db, f, limits, Where, [this](const TFilter& g, TDetail d) { return Query(g, d); },
        TotalsComplete(), TrendsComplete(), Built("serial_days_built"));
  }

 private:
  static std::string Where(const TFilter& f, TParams& params) {
    std::string w;
    const auto add = [&](const std::string& cond) {
      w += (w.empty() ? " WHERE " : " AND ") + cond;
    };
    if (f.Serial) {
      // Folded to lower case here and in SQL alike (both dialects' lower() fold ASCII), so a
      // serial matches whatever case it was typed in; a trailing '*' asks for a prefix, whose
      // LIKE wildcards are escaped.
      std::string folded = AsciiLower(*f.Serial);
      if (folded.ends_with('*')) {
        folded.pop_back();
        std::string pattern;
        for (char c : folded) {
          if (c == '%' || c == '_' || c == '!') pattern.push_back('!');
          pattern.push_back(c);
        }
        add("lower(serial) LIKE ? ESCAPE '!'");
        params.push_back(pattern + "%");
      } else {
        add("lower(serial) = ?");
        params.push_back(folded);
      }
    }
    if (f.Port) {
      add("port = ?");
      params.push_back(*f.Port);
    }
    if (f.Station) {
      // A host name is the same name in any case.
      add("lower(station) = ?");
      params.push_back(AsciiLower(*f.Station));
    }
    // A person's name and an order are typed by hand, as serials and host names are: the same
    // in any case.
    for (const auto& [column, value] :
         {std::pair{"operator_name", &f.Operator}, std::pair{"order_ref", &f.Order}}) {
      if (!*value) continue;
      add("lower(" + std::string(column) + ") = ?");
      params.push_back(AsciiLower(**value));
    }
    for (const auto& [column, value] :
         {std::pair{"run_uuid", &f.RunId}, std::pair{"destination", &f.Destination}}) {
      if (!*value) continue;
      add(std::string(column) + " = ?");
      params.push_back(**value);
    }
    if (f.AfterId) {
      add("id > ?");
      params.push_back(*f.AfterId);
    }
    if (f.SinceMs) {
      add("started_ms >= ?");
      params.push_back(*f.SinceMs);
    }
    if (f.UntilMs) {
      add("started_ms < ?");
      params.push_back(*f.UntilMs);
    }
    if (f.Job) {
      add("job = ?");
      params.push_back(std::string(JobName(*f.Job)));
    }
    if (!f.Verdicts.empty()) {
      std::string in = "verdict IN (";
      for (std::size_t i = 0; i < f.Verdicts.size(); ++i) {
        in += i ? ", ?" : "?";
        params.push_back(VerdictName(f.Verdicts[i]));
      }
      add(in + ")");
    }
    return w;
  }

  bool HasTable(const std::string& name) {
    bool found = false;
    const std::string sql =
        Db->Dialect() == TDialect::Sqlite
            ? "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?"
            : "SELECT 1 FROM information_schema.tables WHERE table_schema = current_schema() "
              "AND table_name = ?";
    Db->Query(sql, {name}, [&](const TRow&) { found = true; });
    return found;
  }

  // Tables of someone else's; the fleet's tables (Central.h), which may come first on a central
  // server, are ours.
  bool HasAnyTable() {
    bool found = false;
    const std::string sql =
        Db->Dialect() == TDialect::Sqlite
            ? "SELECT name FROM sqlite_master WHERE type = 'table'"
            : "SELECT table_name FROM information_schema.tables WHERE table_schema = "
              "current_schema()";
    Db->Query(sql, {}, [&](const TRow& r) {
      const auto& fleet = FleetTables();
      found = found || std::find(fleet.begin(), fleet.end(), r.Text(0)) == fleet.end();
    });
    return found;
  }

  void CheckVersion(int v) {
    if (v > SchemaVersion)
      throw EStore("its schema version " + std::to_string(v) + " is newer than this program's " +
                   std::to_string(SchemaVersion));
  }

  void Upgrade() {
    int v = StoredSchemaVersion();
    // Another station may have created the tables since the version was read (they all appear
    // at once, with the version); only tables without a version are someone else's.
    if (v == 0 && HasAnyTable()) {
      v = StoredSchemaVersion();
      if (v == 0) throw EStore("it holds other tables than a results store");
    }
    CheckVersion(v);
    if (Db->ReadOnly()) {
      if (v != SchemaVersion) throw ENeedsUpgrade();
      // Totals left half built (an opening cut short) are finished by a writer; a spool's are
      // never built.
      if (Kind == TStoreKind::Results && StoredKind() != "spool" &&
          (!TotalsComplete() || !TrendsComplete() || !Built("serial_days_built")))
        throw ENeedsUpgrade();
      return;
    }
    Db->Settle();
    if (v == SchemaVersion) return;
    Db->Begin();
    try {
      // Another station may be doing the same at this moment; the second one finds the work done.
      if (Db->Dialect() == TDialect::Postgres) Db->Exec("SELECT pg_advisory_xact_lock(4580)");
      v = StoredSchemaVersion();
      CheckVersion(v);
      if (v == 0 && HasAnyTable()) throw EStore("it holds other tables than a results store");
      for (; v < SchemaVersion; ++v) {
        for (const std::string& sql : Migrations()[static_cast<std::size_t>(v)])
          Db->Exec(ForDialect(sql, Db->Dialect()));
        Db->Exec("UPDATE kiv_schema SET version = ?", {std::int64_t(v + 1)});
      }
      Db->Commit();
    } catch (...) {
      Db->Rollback();
      throw;
    }
  }

  // What the file is for: checked at every opening, marked by the first writer. A spool in
  // SQLite gives no id twice (AUTOINCREMENT) and every run in it has a run id, by which alone it
  // is taken out.
  void SettleKind(bool reader) {
    const std::string own = Kind == TStoreKind::Spool ? "spool" : "results";
    const auto kind = [this] {
      std::optional<std::string> k;
      Db->Query("SELECT kind FROM kiv_schema", {}, [&](const TRow& r) { k = r.OptText(0); });
      return k;
    };
    const auto check = [&](const std::optional<std::string>& k) {
      if (!k || *k == own) return;
      throw EWrongKind(*k == "spool" ? "it is a spool of runs waiting for a central store, not a "
                                       "store of results"
                                     : "it is a store of results, not a spool");
    };
    std::optional<std::string> k = kind();
    // A spool may be read as a store (history --db), never a store as a spool.
    if (reader || Db->ReadOnly()) {
      if (Kind == TStoreKind::Spool) check(k);
      return;
    }
    check(k);
    const bool rebuild =
        Kind == TStoreKind::Spool && Db->Dialect() == TDialect::Sqlite && !HasAutoincrement();
    if (k && !rebuild) return;
    Db->Begin();
    try {
      k = kind();
      check(k);
      if (!k) Db->Exec("UPDATE kiv_schema SET kind = ?", {own});
      if (rebuild && !HasAutoincrement()) RebuildWithAutoincrement();
      Db->Commit();
    } catch (...) {
      Db->Rollback();
      throw;
    }
  }

  bool HasAutoincrement() {
    bool found = false;
    Db->Query(
        "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'runs' AND "
        "sql LIKE '%AUTOINCREMENT%'",
        {}, [&](const TRow&) { found = true; });
    return found;
  }

  // SQLite cannot change a key in place: the three tables are made anew from their own
  // definitions, the runs' key with AUTOINCREMENT, and the rows copied over. Only a spool takes
  // this step, which holds few runs; a store of results takes none out, so none of its ids
  // comes again.
  void RebuildWithAutoincrement() {
    std::vector<std::pair<std::string, std::string>> tables;  // name, definition
    std::vector<std::string> indexes;
    Db->Query(
        "SELECT type, name, sql FROM sqlite_master WHERE tbl_name IN ('runs', 'pins', "
        "'readings') AND sql IS NOT NULL",
        {}, [&](const TRow& r) {
          if (r.Text(0) == "table")
            tables.emplace_back(r.Text(1), r.Text(2));
          else
            indexes.push_back(r.Text(2));
        });
    const auto replaced = [](std::string sql, const std::string& from, const std::string& to) {
      const auto at = sql.find(from);
      if (at == std::string::npos) throw EStore("its table definitions are not this program's");
      return sql.replace(at, from.size(), to);
    };
    const std::vector<std::string> order = {"runs", "pins", "readings"};
    for (const std::string& name : order) {
      const auto it = std::find_if(tables.begin(), tables.end(),
                                   [&](const auto& t) { return t.first == name; });
      if (it == tables.end()) throw EStore("it has no table " + name);
      std::string sql = replaced(it->second, "CREATE TABLE " + name + " (",
                                 "CREATE TABLE kiv_new_" + name + " (");
      sql = name == "runs"
                ? replaced(sql, "id INTEGER PRIMARY KEY", "id INTEGER PRIMARY KEY AUTOINCREMENT")
                : replaced(sql, "REFERENCES runs (id)", "REFERENCES kiv_new_runs (id)");
      Db->Exec(sql);
      Db->Exec("INSERT INTO kiv_new_" + name + " SELECT * FROM " + name);
    }
    for (auto it = order.rbegin(); it != order.rend(); ++it)
      Db->Exec("DROP TABLE " + *it);
    // Renamed, the references follow: the pins' and readings' point at runs again.
    for (const std::string& name : order)
      Db->Exec("ALTER TABLE kiv_new_" + name + " RENAME TO " + name);
    for (const std::string& sql : indexes)
      Db->Exec(sql);
    // A run spooled before run ids were kept is given one, so it too is taken out by it alone.
    Db->Exec(
        "UPDATE runs SET run_uuid = lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || "
        "'-4' || substr(hex(randomblob(2)), 2) || '-' || substr('89ab', 1 + "
        "abs(random()) % 4, 1) || substr(hex(randomblob(2)), 2) || '-' || "
        "hex(randomblob(6))) WHERE run_uuid IS NULL");
  }

  std::unique_ptr<TConnection> Db;
  std::vector<std::unique_ptr<TConnection>> Others;  // PostgreSQL: more, for CopyAll
  // The statements that add a run's pins, readings, totals and trends, by their number of rows
  // (Kept).
  std::vector<std::string> PinStatements, ReadingStatements, TotalsStatements, TrendStatements;
  std::string Unkept;
  const TStoreKind Kind;
};

bool SameRun(TRunRecord a, TRunRecord b) {
  for (TRunRecord* x : {&a, &b})
    for (TStoredPin& p : x->Pins)
      if (p.Result.empty()) p.Result = PinResultOf(p.Icon, p.Passed);
  const auto same = [](const TParams& x, const TParams& y) {
    return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](const TValue& v, const TValue& w) {
      return v.Kind == w.Kind && v.Number == w.Number && v.String == w.String;
    });
  };
  const TSqlStore::TRows x = TSqlStore::RowsOf(a, false), y = TSqlStore::RowsOf(b, false);
  return same(x.Run, y.Run) && same(x.Pins, y.Pins) && same(x.Readings, y.Readings);
}

}  // namespace

namespace {

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string LeftTrimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  return first == std::string::npos ? std::string() : s.substr(first);
}

// A parameter's name as libpq reads it: %XX decoded, so pass%77ord is password.
std::string Decoded(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto hex = [](char c) {
      return c >= '0' && c <= '9'   ? c - '0'
             : c >= 'a' && c <= 'f' ? c - 'a' + 10
             : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                    : -1;
    };
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

bool TStore::IsPostgresUri(const std::string& location) {
  // As a person types it: blanks before it and the scheme in capitals still name the server, and
  // must never be taken for a file name (which would be created, and shown whole).
  const std::string trimmed = LeftTrimmed(location);
  const std::string l = Lower(trimmed.substr(0, 13));
  if (l.rfind("postgresql://", 0) == 0 || l.rfind("postgres://", 0) == 0) return true;
  // libpq's key=value form: its first word one of libpq's parameters, then '=' (blanks allowed
  // around it), in any case, so a mistyped one is refused by libpq rather than made a file.
  std::size_t end = 0;
  while (end < trimmed.size() &&
         (std::isalnum(static_cast<unsigned char>(trimmed[end])) || trimmed[end] == '_'))
    ++end;
  const auto eq = trimmed.find_first_not_of(" \t\r\n\f\v", end);
  return end > 0 && eq != std::string::npos && trimmed[eq] == '=' &&
         db::IsPostgresKeyword(Lower(trimmed.substr(0, end)));
}

bool TStore::LooksLikeUri(const std::string& location) {
  return location.find("://") != std::string::npos;
}

std::string TStore::PostgresUri(const std::string& location) {
  const std::string trimmed = LeftTrimmed(location);
  const auto scheme = trimmed.find("://");
  if (scheme == std::string::npos) return trimmed;  // key=value
  return Lower(trimmed.substr(0, scheme)) + trimmed.substr(scheme);
}

TSecrets TStore::Secrets(const std::string& location) {
  // Read by our own rules, which take more as secret than libpq would, never less: a message
  // may show a wrong URI, and a wrong URI's password is as secret as a right one's.
  TSecrets found;
  found.Shown = location;
  std::string& shown = found.Shown;
  const auto take = [&](std::size_t from, std::size_t to) {
    if (to > from) found.Hidden.push_back(shown.substr(from, to - from));
    shown.erase(from, to - from);
  };
  // The user's password: user:secret@host. The secret may hold '/', '?' or '@' itself, so the
  // credentials end at the last '@' before the parameters (or anywhere, when no '=' comes first).
  const auto schemeEnd = shown.find("://");
  if (schemeEnd != std::string::npos) {
    const std::size_t from = schemeEnd + 3;
    const auto query = shown.find('?', from);
    auto at = shown.rfind('@', query == std::string::npos ? std::string::npos : query);
    if (at == std::string::npos || at < from) {
      at = shown.rfind('@');
      if (at != std::string::npos && shown.find('=', from) < at) at = std::string::npos;
    }
    if (at != std::string::npos && at >= from) {
      const auto colon = shown.find(':', from);
      if (colon != std::string::npos && colon < at) take(colon, at);
    }
  }
  // libpq's key=value form as libpq reads it: blanks around '=', a value in single quotes that
  // holds blanks, a backslash before any character.
  if (!LooksLikeUri(shown)) {
    const auto blank = [&](std::size_t i) {
      return i < shown.size() && std::isspace(static_cast<unsigned char>(shown[i]));
    };
    std::size_t i = 0;
    while (i < shown.size()) {
      while (blank(i))
        ++i;
      const std::size_t from = i;
      while (i < shown.size() && shown[i] != '=' && !blank(i))
        ++i;
      const std::string key = shown.substr(from, i - from);
      while (blank(i))
        ++i;
      if (i >= shown.size() || shown[i] != '=') break;
      ++i;
      while (blank(i))
        ++i;
      const bool quoted = i < shown.size() && shown[i] == '\'';
      for (i += quoted ? 1 : 0; i < shown.size() && (quoted ? shown[i] != '\'' : !blank(i)); ++i)
        if (shown[i] == '\\') ++i;
      i = std::min(i + (quoted ? 1 : 0), shown.size());
      if (Lower(key) == "password") {
        take(from, i);
        i = from;
      }
    }
  }
  // Every password parameter, however spelled: ?password=, &PassWord=, pass%77ord=, and the
  // key=value form, separated by '&', '?' or blanks.
  std::size_t start = 0;
  while (start < shown.size()) {
    const auto end = shown.find_first_of("&? \t", start);
    const std::size_t stop = end == std::string::npos ? shown.size() : end;
    const std::string item = shown.substr(start, stop - start);
    const auto eq = item.find('=');
    if (eq != std::string::npos && Lower(Decoded(item.substr(0, eq))) == "password") {
      take(start, stop);
      continue;  // the same place holds what followed
    }
    start = stop + 1;
  }
  return found;
}

std::string TStore::Scrub(std::string text, const std::string& location) {
  const TSecrets secrets = Secrets(location);
  const auto replace = [&](const std::string& what, const std::string& by) {
    if (what.empty()) return;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + by.size()))
      text.replace(at, what.size(), by);
  };
  replace(location, secrets.Shown);
  for (const std::string& hidden : secrets.Hidden) {
    replace(hidden, "***");
    // The value alone, as a message may quote it without its key (and without its quotes).
    const auto eq = hidden.find('=');
    const std::string value =
        LeftTrimmed(eq == std::string::npos ? hidden.substr(1) : hidden.substr(eq + 1));
    replace(value, "***");
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
      replace(value.substr(1, value.size() - 2), "***");
  }
  return text;
}

std::string TStore::Destination(const std::string& location) {
  if (IsPostgresUri(location)) return db::PostgresIdentity(PostgresUri(location));
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::weakly_canonical(location, ec);
  return ec ? std::filesystem::absolute(location, ec).string() : full.string();
}

std::string TStore::Describe(const std::string& location) {
  if (IsPostgresUri(location)) return "PostgreSQL database " + Secrets(LeftTrimmed(location)).Shown;
  // Something that is neither: shown only as far as it is no secret.
  if (LooksLikeUri(location)) return "database " + Secrets(location).Shown;
  return "SQLite database " + Secrets(location).Shown;
}

std::optional<std::string> TStore::Unusable(const std::string& location,
                                            const TStoreOptions& options) {
  if (IsPostgresUri(location)) {
    if (db::ValidPostgresUri(PostgresUri(location))) return std::nullopt;
    // libpq's own complaint and the location itself are not repeated: either may carry the
    // password.
    return std::string("the store's PostgreSQL ") +
           (LooksLikeUri(location) ? "URI" : "connection string") +
           " cannot be read (not shown: it may hold a password)";
  }
  try {
    Open(location, options);
  } catch (const EBusy&) {
    // Another program is writing: the runs wait for it as they would later.
  } catch (const std::exception& e) {
    return Describe(location) + " cannot be used: " + Scrub(e.what(), location);
  }
  return std::nullopt;
}

TWrittenAll TStore::PutAll(const std::vector<TRunRecord>& records) {
  TWrittenAll all;
  for (const TRunRecord& x : records) {
    try {
      all.Written.push_back(Put(x));
    } catch (const std::exception& e) {
      all.Failure = e.what();
      break;
    }
  }
  return all;
}

std::unique_ptr<TStore> TStore::Open(const std::string& location, const TStoreOptions& o) {
  if (location.empty()) throw EStore("no database given");
  if (!IsPostgresUri(location) && LooksLikeUri(location))
    throw EStore("not a file name, and the only URIs taken are postgresql:// and postgres://");
  if (o.Kind == TStoreKind::Spool) {
    // The forwarder takes out what it sent: through a link it could empty a store of results.
    std::error_code ec;
    if (IsPostgresUri(location)) throw EWrongKind("a spool is a SQLite file, not a server");
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(location, ec)))
      throw EWrongKind("it is a symbolic link (to " +
                       std::filesystem::read_symlink(location, ec).string() +
                       "); a spool is a file of its own");
  }
  const auto open = [&](bool readOnly) -> std::unique_ptr<TStore> {
    std::unique_ptr<TConnection> c =
        IsPostgresUri(location) ? db::OpenPostgres(PostgresUri(location), readOnly)
                                : db::OpenSqlite(location, o.BusyTimeoutMs, o.Create,
                                                 !o.Durable         ? db::TSync::Off
                                                 : o.SyncEachCommit ? db::TSync::Full
                                                                    : db::TSync::Normal,
                                                 o.Checkpoints ? 100 : 0, readOnly, o.OwnFolder);
    auto store = std::make_unique<TSqlStore>(std::move(c), o.Kind, o.ReadOnly, o.Progress);
    if (IsPostgresUri(location) && !readOnly)
      store->OpenAnother = [uri = PostgresUri(location)] { return db::OpenPostgres(uri, false); };
    return store;
  };
  // The busy time-out covers the waits for a lock, but not every step of opening honours it (a
  // new file's switch to WAL mode while another program creates the tables fails at once): a
  // busy database is tried again until the same time has passed.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(o.BusyTimeoutMs);
  for (auto pause = std::chrono::milliseconds(5);; pause = std::min(pause * 2, Longest)) {
    try {
      if (!o.ReadOnly) return open(false);
      try {
        return open(true);
      } catch (const ENeedsUpgrade&) {
        // An older schema is read by this program's columns only once it has them.
        return open(false);
      }
    } catch (const EBusy&) {
      if (std::chrono::steady_clock::now() + pause > deadline) throw;
      std::this_thread::sleep_for(pause);
    }
  }
}

}  // namespace kiv::results
