// The spool in front of a central store: runs forwarded in order and exactly once, taken out only
// after the central commit; the forwarding thread against a server that is away, comes back,
// stalls, or holds a table locked.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "RawSql.h"
#include "Recorder.h"
#include "RecorderThread.h"
#include "SaidLines.h"
#include "SampleOutcomes.h"
#include "SilentServer.h"
#include "Spool.h"
#include "Store.h"
#include "TempDir.h"

using namespace kiv;
using namespace kiv::results;
using kiv::test::RawSql;

namespace {

constexpr std::int64_t T0 = 1765843200000;

// A PostgreSQL schema of the test's own on the test server, or a SQLite file.
class TCentral {
 public:
  TCentral(const std::string& kind, const test::TTempDir& dir) {
    if (kind == "sqlite") {
      Location = dir / "central.db";
      return;
    }
    const std::string uri = test::PgUri();
    Schema = "s" + std::to_string(::getpid()) + "_" + std::to_string(++Made);
    Location = test::FreshSchema(Schema);
  }
  ~TCentral() {
    // A forwarder a test abandoned may still be writing here, and the drop can then lose a
    // deadlock to it: the schema is left on the private server rather than the test aborted.
    if (Schema.empty()) return;
    try {
      RawSql(test::PgUri(), {"DROP SCHEMA " + Schema + " CASCADE"});
    } catch (const std::exception&) {
    }
  }
  std::string WithSchema(const std::string& uri) const { return test::InSchema(uri, Schema); }
  std::vector<std::string> Column(const std::string& sql) { return RawSql(Location, {sql}); }

  std::string Location, Schema;
  static inline int Made = 0;
};

TRunRecord SampleRun(const std::string& id, std::int64_t at) {
  TRunRecord r = MakeRecord(test::SampleTest("KP-" + id, at));
  r.RunId = "00000000-0000-4000-8000-0000000000" + id;
  return r;
}

// A central store in front of a real one: it takes a given number of runs and then fails, as a
// server stopped in the middle of a backlog; or it holds each run back until told (a slow
// forwarder).
class TCentralStandIn final : public TStore {
 public:
  explicit TCentralStandIn(TStore& store, int takes = 1'000'000) : Store(store), Takes(takes) {}
  TWritten Put(const TRunRecord& r) override {
    if (Takes-- <= 0) throw EStore("server closed the connection unexpectedly");
    if (BeforePut) BeforePut();
    return Store.Put(r);
  }
  std::vector<TRunRecord> Query(const TFilter& f, TDetail d) override { return Store.Query(f, d); }
  void WriteAll(const std::vector<TRunRecord>& records) override {
    for (const TRunRecord& r : records)
      Put(r);
  }
  TSummary Summarise(const TFilter& f, const TSummaryLimits& limits) override {
    return Store.Summarise(f, limits);
  }
  void Remove(const std::vector<std::string>& ids) override { Store.Remove(ids); }
  std::int64_t Count() override { return Store.Count(); }
  std::vector<std::pair<std::optional<std::string>, std::int64_t>> CountByDestination() override {
    return Store.CountByDestination();
  }
  std::int64_t Claim(const std::string& destination) override { return Store.Claim(destination); }
  int StoredSchemaVersion() override { return Store.StoredSchemaVersion(); }
  void Tidy() override {}

  std::function<void()> BeforePut;

 private:
  TStore& Store;
  int Takes;
};

const TStoreOptions AsSpool = {.Kind = TStoreKind::Spool};

class SpoolForward : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgresql" && !test::PgUri())
      GTEST_SKIP() << "no PostgreSQL server: set KIV_TEST_PG_URI (scripts/test.sh starts one)";
    Central = std::make_unique<TCentral>(GetParam(), Dir);
  }
  // Where the spool's runs are meant to go.
  std::string To() const { return TStore::Destination(Central->Location); }
  test::TTempDir Dir;
  std::unique_ptr<TCentral> Central;
};

TEST_P(SpoolForward, InOrderExactlyOnceAndTakenOutOnlyAfterTheCentralCommit) {
  auto spool = TStore::Open(Dir / "spool.db", AsSpool);
  for (const char* id : {"01", "02", "03", "04"})
    spool->Write(SampleRun(id, T0 + std::stoi(id)));
  auto central = TStore::Open(Central->Location);

  // The server goes away after the first run: that one is out of the spool, the rest wait.
  TCentralStandIn stopping(*central, 1);
  const TForwarded first = ForwardSpool(*spool, stopping, To());
  EXPECT_EQ(first.Forwarded, 1);
  EXPECT_EQ(first.Left, 3);
  EXPECT_EQ(first.Failure, "server closed the connection unexpectedly");

  // Killed after the central commit of run 02 but before the spool noted it: 02 is there already.
  central->Write(spool->Query({.Limit = 1, .OldestFirst = true}, TDetail::All).at(0));
  const TForwarded second = ForwardSpool(*spool, *central, To());
  // Only what this pass committed counts; the one there already is taken out all the same.
  EXPECT_EQ(second.Forwarded, 2);
  EXPECT_EQ(second.Repeats, 1);
  EXPECT_EQ(second.Left, 0);
  EXPECT_EQ(second.Failure, std::nullopt);

  EXPECT_EQ(Central->Column("SELECT serial FROM runs ORDER BY id"),
            (std::vector<std::string>{"KP-01", "KP-02", "KP-03", "KP-04"}));
  // Pins and readings once per run, the repeated one included.
  const TRunRecord one = SampleRun("01", T0);
  EXPECT_EQ(Central->Column("SELECT count(*) FROM pins"),
            std::vector<std::string>{std::to_string(4 * one.Pins.size())});
  EXPECT_EQ(Central->Column("SELECT count(*) FROM readings"),
            std::vector<std::string>{std::to_string(4 * one.Readings.size())});
  EXPECT_EQ(RawSql(Dir / "spool.db", {"PRAGMA integrity_check"}), std::vector<std::string>{"ok"});
}

// Another run under a run id the central store holds: the first stays, the spool's is taken out,
// and the conflict is said, never counted as forwarded.
TEST_P(SpoolForward, AnotherRunUnderARunIdHeldCentrallyIsAConflict) {
  auto spool = TStore::Open(Dir / "spool.db", AsSpool);
  auto central = TStore::Open(Central->Location);
  TRunRecord held = SampleRun("01", T0);
  held.Serial = "KP-held";
  central->Write(held);
  spool->Write(SampleRun("01", T0));
  spool->Write(SampleRun("02", T0 + 1));
  const TForwarded done = ForwardSpool(*spool, *central, To());
  EXPECT_EQ(done.Forwarded, 1);
  EXPECT_EQ(done.Repeats, 0);
  EXPECT_EQ(done.Conflicts, std::vector<std::string>{held.RunId});
  EXPECT_EQ(done.Left, 0);
  EXPECT_EQ(Central->Column("SELECT serial FROM runs ORDER BY id"),
            (std::vector<std::string>{"KP-held", "KP-02"}));
}

// A batch that meets run ids the central store holds part-way: the same run there (a forwarder
// killed between the central commit and the spool's note) and another run under an id. Every run
// is there once, pins, readings and the readings' totals counted once, and the spool is empty.
TEST_P(SpoolForward, ABatchThatMeetsRunIdsHeldCentrallyPartWayKeepsEachOnce) {
  auto spool = TStore::Open(Dir / "spool.db", AsSpool);
  std::vector<TRunRecord> runs;
  for (const char* id : {"01", "02", "03", "04", "05", "06"}) {
    runs.push_back(SampleRun(id, T0 + std::stoi(id)));
    runs.back().Destination = To();
    spool->Write(runs.back());
  }
  auto central = TStore::Open(Central->Location);
  central->Write(runs[2]);
  TRunRecord other = runs[4];
  other.Serial = "KP-held";
  central->Write(other);
  const TForwarded done = ForwardSpool(*spool, *central, To());
  EXPECT_EQ(done.Forwarded, 4);
  EXPECT_EQ(done.Repeats, 1);
  EXPECT_EQ(done.Conflicts, std::vector<std::string>{runs[4].RunId});
  EXPECT_EQ(done.Left, 0);
  EXPECT_EQ(done.Failure, std::nullopt);
  EXPECT_EQ(Central->Column("SELECT serial FROM runs ORDER BY id"),
            (std::vector<std::string>{"KP-03", "KP-held", "KP-01", "KP-02", "KP-04", "KP-06"}));
  EXPECT_EQ(Central->Column("SELECT count(*) FROM pins"),
            std::vector<std::string>{std::to_string(6 * runs[0].Pins.size())});
  EXPECT_EQ(Central->Column("SELECT count(*) FROM readings"),
            std::vector<std::string>{std::to_string(6 * runs[0].Readings.size())});
  EXPECT_EQ(Central->Column("SELECT sum(n) FROM reading_days"),
            Central->Column("SELECT count(*) FROM readings WHERE low IS NOT NULL AND high IS NOT "
                            "NULL"));
  EXPECT_EQ(spool->Count(), 0);
}

// The totals and the programmers' trends a forwarded batch adds are those its runs add recorded one
// by one: the same rows in every table of them, whatever a batch holds of one programmer.
TEST_P(SpoolForward, ABatchAddsTheTotalsAndTrendsItsRunsAddOneByOne) {
  auto spool = TStore::Open(Dir / "spool.db", AsSpool);
  auto central = TStore::Open(Central->Location);
  test::TTempDir other;
  TCentral one(GetParam(), other);
  auto byRun = TStore::Open(one.Location);
  // Four programmers, 15 runs each over five days, readings shifted, some lines failing; the
  // first five runs recorded before the batch, so it meets rows there already.
  for (int i = 0; i < 60; ++i) {
    const std::string line = i % 7 == 3 ? std::string(Pins()[4].Line) : std::string();
    TRunRecord r = MakeRecord(
        test::SampleTest("KP-" + std::to_string(i % 4), T0 + i * 2 * 3600000LL, line, i % 9 - 4));
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    r.RunId = id;
    r.Destination = To();
    byRun->Write(r);
    if (i < 5)
      central->Write(r);
    else
      spool->Write(r);
  }
  const TForwarded done = ForwardSpool(*spool, *central, To());
  ASSERT_EQ(done.Failure, std::nullopt);
  EXPECT_EQ(done.Forwarded, 55);
  for (const char* sql :
       {"SELECT day || ' ' || station || ' ' || port || ' ' || command || ' ' || pin || ' ' || "
        "drive_word || ' ' || low || ' ' || high || ' ' || n || ' ' || total || ' ' || squares || "
        "' ' || COALESCE(least, -999) || ' ' || COALESCE(most, -999) || ' ' || marginal || ' ' || "
        "outside || ' ' || stuck FROM "
        "reading_days ORDER BY 1",
        "SELECT day || ' ' || job || ' ' || verdict || ' ' || version_before || ' ' || "
        "version_after || ' ' || serial_known || ' ' || n FROM run_days ORDER BY 1",
        "SELECT day || ' ' || job || ' ' || pin || ' ' || line || ' ' || n FROM line_days ORDER BY "
        "1",
        "SELECT serial || ' ' || command || ' ' || pin || ' ' || drive_word || ' ' || low || ' ' "
        "|| n || ' ' || near || ' ' || near_bits || ' ' || f0 || ' ' || COALESCE(f9, -999) || ' ' "
        "|| l0 || ' ' || "
        "COALESCE(l4, -999) || ' ' || COALESCE(l9, -999) FROM reading_trends ORDER BY 1"}) {
    const std::vector<std::string> forwarded = Central->Column(sql), recorded = one.Column(sql);
    EXPECT_FALSE(recorded.empty()) << sql;
    EXPECT_EQ(forwarded, recorded) << sql;
  }
}

// Every column of every programmer's trend, a line each.
std::string TrendRows() {
  std::string sql = "SELECT serial";
  for (const char* c : {"command", "pin", "drive_word", "low", "high", "n", "near", "near_bits"})
    sql += std::string(" || ' ' || ") + c;
  for (const char* ring : {"f", "l"})
    for (int i = 0; i < 10; ++i)
      sql += std::string(" || ' ' || COALESCE(") + ring + std::to_string(i) + ", -999)";
  return sql + " FROM reading_trends ORDER BY 1";
}

// A test run of a programmer whose readings move from run to run, some of them near a limit.
TRunRecord MovingRun(const std::string& serial, int n, const std::string& to) {
  TRunRecord r = MakeRecord(test::SampleTest(serial, T0 + n * 60000LL, "", n * 7 % 31 - 15));
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
  r.RunId = id;
  r.Destination = to;
  return r;
}

// A batch goes on with each programmer's trend from where the runs before it left it: first values
// filled part-way or not yet, the ring of last values turned part-way or more than once, every
// column as the same runs recorded one by one leave it.
TEST_P(SpoolForward, ABatchGoesOnWithEachTrendWhereTheRunsBeforeItLeftIt) {
  // Per programmer: runs recorded before the batch, and its runs in the batch.
  const std::vector<std::pair<int, int>> cases = {{0, 1}, {0, 12}, {3, 4},   {8, 5},
                                                  {9, 1}, {12, 7}, {15, 10}, {27, 13}};
  auto spool = TStore::Open(Dir / "spool.db", AsSpool);
  auto central = TStore::Open(Central->Location);
  test::TTempDir other;
  TCentral one(GetParam(), other);
  auto byRun = TStore::Open(one.Location);
  int n = 0;
  for (std::size_t p = 0; p < cases.size(); ++p)
    for (int k = 0; k < cases[p].first; ++k) {
      const TRunRecord r = MovingRun("KP-" + std::to_string(p), n++, To());
      byRun->Write(r);
      central->Write(r);
    }
  // The batch's runs of the programmers in turn, so that its order is not theirs.
  int batch = 0;
  for (int round = 0; round < 13; ++round)
    for (std::size_t p = 0; p < cases.size(); ++p)
      if (round < cases[p].second) {
        const TRunRecord r = MovingRun("KP-" + std::to_string(p), n++, To());
        byRun->Write(r);
        spool->Write(r);
        ++batch;
      }
  const TForwarded done = ForwardSpool(*spool, *central, To());
  ASSERT_EQ(done.Failure, std::nullopt);
  EXPECT_EQ(done.Forwarded, batch);
  const std::vector<std::string> recorded = one.Column(TrendRows());
  EXPECT_EQ(Central->Column(TrendRows()), recorded);
  EXPECT_EQ(one.Column("SELECT count(DISTINCT serial) FROM reading_trends WHERE near > 0 AND "
                       "near < CASE WHEN n < 10 THEN n ELSE 10 END"),
            std::vector<std::string>{"7"})
      << "some values near a limit and some not, for every programmer of more than one run";
}

// Two sessions add to the same programmers' trends at once: a second forwarder, or a station
// recording a run. Neither waits for the other until both are inside their transactions (a third
// session holds the readings' totals until both are), so each finds the rows of trends as they
// stood before either; the one that commits second still adds its values after the first's, as
// if the two had come one after the other.
TEST(SpoolForwardRace, TwoWritersOfOneProgrammersTrendsAtOnceLoseNoValue) {
  if (!test::PgUri()) GTEST_SKIP() << "no PostgreSQL server: set KIV_TEST_PG_URI";
  for (const bool station : {false, true}) {
    SCOPED_TRACE(station ? "a forwarder and a station" : "two forwarders");
    test::TTempDir dir;
    TCentral central("postgresql", dir), firstThen("postgresql", dir),
        secondThen("postgresql", dir);
    const std::string to = TStore::Destination(central.Location);
    // Runs of four programmers each way, on stations of their own, so that only the trends are
    // shared; the station records one run.
    std::vector<TRunRecord> runs[2];
    for (int n = 0; n < 16; ++n) {
      if (station && n >= 8 && n != 8) continue;
      TRunRecord r = MovingRun("KP-" + std::to_string(n % 4), n, to);
      r.Station = n < 8 ? "line-a" : "line-b";
      runs[n < 8 ? 0 : 1].push_back(r);
    }
    for (const auto& [reference, order] :
         {std::pair{&firstThen, std::array{0, 1}}, std::pair{&secondThen, std::array{1, 0}}}) {
      auto byRun = TStore::Open(reference->Location);
      for (int w : order)
        for (const TRunRecord& r : runs[w])
          byRun->Write(r);
    }
    auto spoolA = TStore::Open(dir / "a.db", AsSpool);
    for (const TRunRecord& r : runs[0])
      spoolA->Write(r);
    auto spoolB = TStore::Open(dir / "b.db", AsSpool);
    if (!station)
      for (const TRunRecord& r : runs[1])
        spoolB->Write(r);
    auto storeA = TStore::Open(central.Location), storeB = TStore::Open(central.Location);

    PGconn* holder = PQconnectdb(central.Location.c_str());
    ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
    PQclear(PQexec(holder, "BEGIN"));
    PGresult* r = PQexec(holder, "LOCK TABLE reading_days IN SHARE MODE");
    ASSERT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
    PQclear(r);
    std::future<TForwarded> a =
        std::async(std::launch::async, [&] { return ForwardSpool(*spoolA, *storeA, to); });
    std::future<std::int64_t> b = std::async(std::launch::async, [&] {
      if (station) return storeB->Write(runs[1][0]);
      return ForwardSpool(*spoolB, *storeB, to).Forwarded;
    });
    EXPECT_EQ(a.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(b.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    PQclear(PQexec(holder, "COMMIT"));
    PQfinish(holder);
    const TForwarded done = a.get();
    EXPECT_EQ(done.Failure, std::nullopt);
    EXPECT_EQ(done.Forwarded, 8);
    EXPECT_GT(b.get(), 0);

    const std::vector<std::string> trends = central.Column(TrendRows());
    EXPECT_TRUE(trends == firstThen.Column(TrendRows()) || trends == secondThen.Column(TrendRows()))
        << "the trends are neither those of one writer after the other nor the other way round";
    EXPECT_EQ(central.Column("SELECT sum(n) FROM reading_trends"),
              firstThen.Column("SELECT sum(n) FROM reading_trends"));
  }
}

// Another session writes one of the batch's run ids while the batch is on its way: the server's
// unique index refuses the copy, the batch is tried again and finds that run there.
TEST(SpoolForwardRace, ARunIdWrittenByAnotherSessionMeanwhileIsFoundOnTheRetry) {
  if (!test::PgUri()) GTEST_SKIP() << "no PostgreSQL server: set KIV_TEST_PG_URI";
  test::TTempDir dir;
  TCentral central("postgresql", dir);
  auto store = TStore::Open(central.Location);
  const std::string to = TStore::Destination(central.Location);
  auto spool = TStore::Open(dir / "spool.db", AsSpool);
  std::vector<TRunRecord> runs;
  for (const char* id : {"01", "02", "03"}) {
    runs.push_back(SampleRun(id, T0 + std::stoi(id)));
    runs.back().Destination = to;
    spool->Write(runs.back());
  }
  // Run 02 under another serial, inserted and not yet committed: the copy waits for it.
  PGconn* other = PQconnectdb(central.Location.c_str());
  ASSERT_EQ(PQstatus(other), CONNECTION_OK);
  PQclear(PQexec(other, "BEGIN"));
  const std::string insert =
      "INSERT INTO runs (started_ms, duration_ms, station, program_version, port, job, verdict, "
      "failure_text, serial, run_uuid) VALUES (1, 1, 's', 'v', 'p', 'test', 'passed', '', "
      "'KP-other', '" +
      runs[1].RunId + "')";
  PGresult* r = PQexec(other, insert.c_str());
  ASSERT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
  PQclear(r);
  std::future<TForwarded> forwarding =
      std::async(std::launch::async, [&] { return ForwardSpool(*spool, *store, to); });
  EXPECT_EQ(forwarding.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  PQclear(PQexec(other, "COMMIT"));
  PQfinish(other);
  const TForwarded done = forwarding.get();
  EXPECT_EQ(done.Failure, std::nullopt);
  EXPECT_EQ(done.Forwarded, 2);
  EXPECT_EQ(done.Conflicts, std::vector<std::string>{runs[1].RunId});
  EXPECT_EQ(done.Left, 0);
  EXPECT_EQ(central.Column("SELECT serial FROM runs ORDER BY serial"),
            (std::vector<std::string>{"KP-01", "KP-03", "KP-other"}));
  EXPECT_EQ(central.Column("SELECT count(*) FROM readings"),
            std::vector<std::string>{std::to_string(2 * runs[0].Readings.size())});
}

// A backlog large enough to go in parts side by side, one part of which fails (the server refuses
// a run) or meets a run id another session is writing. The runs said forwarded are those before
// the first that was not; the rest wait in the spool, and a second pass sends them or finds them
// there. Every run is there once and every programmer's trend is that of its runs one by one.
TEST(SpoolForwardRace, APartOfABatchThatFailsOrMeetsAnotherSessionLeavesEachRunOnce) {
  if (!test::PgUri()) GTEST_SKIP() << "no PostgreSQL server: set KIV_TEST_PG_URI";
  constexpr int Runs = 240, Odd = 150;  // the run refused, or written by the other session
  for (const bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "a run refused" : "a run id written meanwhile");
    test::TTempDir dir;
    TCentral central("postgresql", dir), one("postgresql", dir);
    const std::string to = TStore::Destination(central.Location);
    auto spool = TStore::Open(dir / "spool.db", AsSpool);
    auto byRun = TStore::Open(one.Location);
    std::vector<TRunRecord> runs;
    for (int n = 0; n < Runs; ++n) {
      runs.push_back(MovingRun("KP-" + std::to_string(n % 37), n, to));
      spool->Write(runs.back());
      if (refused || n != Odd) byRun->Write(runs.back());
    }
    auto store = TStore::Open(central.Location);
    PGconn* other = PQconnectdb(central.Location.c_str());
    ASSERT_EQ(PQstatus(other), CONNECTION_OK);
    const auto sql = [&](const std::string& statement) {
      PGresult* r = PQexec(other, statement.c_str());
      EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
      PQclear(r);
    };
    if (refused) {
      sql("CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN IF NEW.run_uuid = '" +
          runs[Odd].RunId +
          "' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql");
      sql("CREATE TRIGGER refuse BEFORE INSERT ON runs FOR EACH ROW EXECUTE FUNCTION refuse()");
      const TForwarded first = ForwardSpool(*spool, *store, to);
      ASSERT_TRUE(first.Failure);
      EXPECT_NE(first.Failure->find("refused"), std::string::npos) << *first.Failure;
      EXPECT_LE(first.Forwarded, Odd);
      EXPECT_EQ(first.Left, Runs - first.Forwarded);
      sql("DROP TRIGGER refuse ON runs");
      const TForwarded second = ForwardSpool(*spool, *store, to);
      EXPECT_EQ(second.Failure, std::nullopt);
      // Runs of parts committed beyond the first one left out are found there now.
      EXPECT_EQ(second.Forwarded + second.Repeats, Runs - first.Forwarded);
      EXPECT_EQ(second.Left, 0);
    } else {
      sql("BEGIN");
      sql("INSERT INTO runs (started_ms, duration_ms, station, program_version, port, job, "
          "verdict, failure_text, serial, run_uuid) VALUES (1, 1, 's', 'v', 'p', 'test', "
          "'passed', '', 'KP-other', '" +
          runs[Odd].RunId + "')");
      std::future<TForwarded> forwarding =
          std::async(std::launch::async, [&] { return ForwardSpool(*spool, *store, to); });
      EXPECT_EQ(forwarding.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
      sql("COMMIT");
      const TForwarded done = forwarding.get();
      EXPECT_EQ(done.Failure, std::nullopt);
      EXPECT_EQ(done.Forwarded, Runs - 1);
      EXPECT_EQ(done.Conflicts, std::vector<std::string>{runs[Odd].RunId});
      EXPECT_EQ(done.Left, 0);
    }
    PQfinish(other);
    EXPECT_EQ(central.Column("SELECT count(*) FROM runs"), std::vector<std::string>{"240"});
    EXPECT_EQ(central.Column("SELECT count(DISTINCT run_id) FROM readings"),
              std::vector<std::string>{refused ? "240" : "239"});
    EXPECT_EQ(central.Column(TrendRows()), one.Column(TrendRows()));
    EXPECT_EQ(central.Column("SELECT sum(n) FROM reading_days"),
              one.Column("SELECT sum(n) FROM reading_days"));
  }
}

// A slow forwarder (a station's) and a fast one (`kivprog sync`) on one spool: the slow one
// takes out only the run it sent, never a newer one that came after the fast one emptied the
// spool; and that newer run's local id is a new one.
TEST_P(SpoolForward, ASlowForwarderTakesOutOnlyWhatItSent) {
  auto writer = TStore::Open(Dir / "spool.db", AsSpool);
  const std::int64_t first = writer->Write(SampleRun("01", T0));
  auto central = TStore::Open(Central->Location);
  std::promise<void> inside, release;
  TCentralStandIn slow(*central);
  slow.BeforePut = [&, once = true]() mutable {
    if (!once) return;
    once = false;
    inside.set_value();
    release.get_future().wait();
  };
  TForwarded slowDone;
  std::thread slowForwarder([&] {
    auto spool = TStore::Open(Dir / "spool.db", AsSpool);
    slowDone = ForwardSpool(*spool, slow, To());
  });
  inside.get_future().wait();
  const TForwarded fast = ForwardSpool(*TStore::Open(Dir / "spool.db", AsSpool), *central, To());
  EXPECT_EQ(fast.Forwarded, 1);
  EXPECT_EQ(fast.Left, 0);
  TRunRecord newer = SampleRun("02", T0 + 1);
  newer.Destination = To();
  EXPECT_GT(writer->Write(newer), first);
  release.set_value();
  slowForwarder.join();
  // The slow one found its run there already and went on to the new one.
  EXPECT_EQ(slowDone.Repeats, 1);
  EXPECT_EQ(slowDone.Forwarded, 1);
  EXPECT_EQ(slowDone.Left, 0);
  EXPECT_EQ(Central->Column("SELECT serial FROM runs ORDER BY serial"),
            (std::vector<std::string>{"KP-01", "KP-02"}));
}

// Two forwarders at once on one spool while runs keep coming: every run in the central store
// exactly once, counted as forwarded by exactly one of them, none taken out unsent.
TEST_P(SpoolForward, TwoForwardersAtOnceSendEveryRunExactlyOnce) {
  constexpr int Runs = 300;
  TStore::Open(Dir / "spool.db", AsSpool);
  std::atomic<bool> written{false};
  std::atomic<std::int64_t> forwarded{0};
  const auto forwarder = [&] {
    auto spool = TStore::Open(Dir / "spool.db", AsSpool);
    auto central = TStore::Open(Central->Location, {.BusyTimeoutMs = 10000});
    for (;;) {
      const bool last = written.load();
      const TForwarded done = ForwardSpool(*spool, *central, To());
      EXPECT_EQ(done.Failure, std::nullopt);
      forwarded += done.Forwarded;
      if (last && done.Left == 0) break;
    }
  };
  std::thread a(forwarder), b(forwarder);
  {
    auto spool = TStore::Open(Dir / "spool.db", AsSpool);
    for (int i = 0; i < Runs; ++i) {
      TRunRecord r = MakeRecord(test::SampleTest("KP-" + std::to_string(i), T0 + i));
      char id[40];
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
      r.RunId = id;
      spool->Write(r);
      if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  written = true;
  a.join();
  b.join();
  EXPECT_EQ(Central->Column("SELECT count(*) FROM runs"),
            std::vector<std::string>{std::to_string(Runs)});
  EXPECT_EQ(Central->Column("SELECT count(DISTINCT run_uuid) FROM runs"),
            std::vector<std::string>{std::to_string(Runs)});
  EXPECT_EQ(forwarded.load(), Runs);
  EXPECT_EQ(RawSql(Dir / "spool.db", {"SELECT count(*) FROM runs"}), std::vector<std::string>{"0"});
}

// A recorder's commits carry no checkpoint of SQLite's log; its own thread makes them, so the log
// is written again from its start rather than grown run after run, with no forwarder about. The
// runs come as eight lanes end them: at once, then after a pause far shorter than any run.
TEST(SpoolRecorder, TheLogIsCheckpointedOffTheCommitsAndStaysSmall) {
  test::TTempDir dir;
  const std::string spool = dir / "spool.db";
  {
    TRecorder recorder(spool, SpoolOptions({}));
    for (int i = 0; i < 300; ++i) {
      TRunRecord r = MakeRecord(test::SampleTest("KP-" + std::to_string(i), T0 + i));
      char id[40];
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
      r.RunId = id;
      ASSERT_EQ(recorder.Record(r), std::nullopt);
      if (i % 8 == 7) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    // 300 runs are some 15 MB of log; checkpointed every 100 pages it stays near 400 kB.
    EXPECT_LT(std::filesystem::file_size(spool + "-wal"), 2'000'000u);
  }
  EXPECT_EQ(RawSql(spool, {"SELECT count(*) FROM runs"}), std::vector<std::string>{"300"});
}

// A spool of an older program: its runs' key is made one that gives no id twice, a run without a
// run id gets one, and each is then taken out by it.
TEST(SpoolKind, AnOlderSpoolGivesNoIdTwice) {
  test::TTempDir fresh;
  {
    auto made = TStore::Open(fresh / "spool.db", {});
    made->Write(SampleRun("01", T0));
    made->Write(SampleRun("02", T0 + 1));
  }
  // What it looked like before: no kind, no destination, the plain key, a run without run id.
  RawSql(
      fresh / "spool.db",
      {"DROP TABLE reading_days", "DROP TABLE reading_days_built", "DROP TABLE run_days",
       "DROP TABLE line_days", "DROP TABLE run_days_built", "DROP TABLE reading_trends",
       "DROP TABLE reading_trends_built", "DROP TABLE serial_days", "DROP TABLE serial_days_built",
       "ALTER TABLE kiv_schema DROP COLUMN kind", "ALTER TABLE runs DROP COLUMN destination",
       "ALTER TABLE runs DROP COLUMN image_sha256", "ALTER TABLE runs DROP COLUMN bundle_name",
       "ALTER TABLE runs DROP COLUMN bundle_version", "ALTER TABLE runs DROP COLUMN bundle_sha256",
       "UPDATE runs SET run_uuid = NULL WHERE serial = 'KP-02'",
       "UPDATE kiv_schema SET version = 8"});
  auto spool = TStore::Open(fresh / "spool.db", AsSpool);
  EXPECT_EQ(spool->StoredSchemaVersion(), TStore::SchemaVersion);
  const std::vector<TRunRecord> runs = spool->Query({.OldestFirst = true}, TDetail::Runs);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].RunId.size(), 36u) << runs[1].RunId;
  spool->Remove({runs[1].RunId});
  EXPECT_GT(spool->Write(SampleRun("03", T0 + 2)), runs[1].Id);
  spool->Remove({runs[0].RunId});
  EXPECT_EQ(RawSql(fresh / "spool.db", {"SELECT serial FROM runs"}),
            std::vector<std::string>{"KP-03"});
  EXPECT_EQ(RawSql(fresh / "spool.db", {"PRAGMA integrity_check"}), std::vector<std::string>{"ok"});
  EXPECT_EQ(RawSql(fresh / "spool.db", {"PRAGMA foreign_key_check"}), std::vector<std::string>{});
}

// Where a spooled run is meant to go: the same for two spellings of one store, never a password.
TEST(SpoolDestination, NamesServerDatabaseAndUserWithoutThePassword) {
  const struct {
    std::string Uri, Destination;
  } cases[] = {
      {"postgresql://kiv:secret@db.example:5433/results",
       "postgresql://kiv@db.example:5433/results"},
      {" POSTGRES://kiv@db.example:5433/results?password=secret&connect_timeout=9",
       "postgresql://kiv@db.example:5433/results"},
      {"postgresql://kiv@/kivtest?host=/run/pg%20x&port=5433",
       "postgresql://kiv@/kivtest?host=/run/pg%20x&port=5433"},
      {"postgresql://kiv@[::1]:5433/results", "postgresql://kiv@[::1]:5433/results"},
      {"postgresql://kiv@db.example:5433/results?options=-csearch_path%3Dline2",
       "postgresql://kiv@db.example:5433/results?options=-csearch_path%3Dline2"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TStore::Destination(c.Uri), c.Destination) << c.Uri;
}

// The forwarder takes out what it sent: a spool that is a store of results, or a link to one,
// would be emptied. Refused, as a store of results written as a spool is; reading either is fine.
TEST(SpoolKind, AStoreOfResultsIsNoSpoolNorASpoolAStore) {
  test::TTempDir dir;
  const std::string store = dir / "Kiv-Results.db", spool = dir / "Kiv-Spool.db";
  TStore::Open(store)->Write(SampleRun("01", T0));
  TStore::Open(spool, AsSpool)->Write(SampleRun("02", T0));
  std::filesystem::create_symlink(store, dir / "link.db");
  std::filesystem::create_symlink(spool, dir / "spool-link.db");
  const struct {
    std::string File;
    TStoreOptions Options;
    std::string Reason;  // empty: opened
  } cases[] = {
      {store, AsSpool, "it is a store of results, not a spool"},
      {dir / "link.db", AsSpool,
       "it is a symbolic link (to " + store + "); a spool is a file of its own"},
      {dir / "spool-link.db", AsSpool,
       "it is a symbolic link (to " + spool + "); a spool is a file of its own"},
      {dir / "link.db",
       {.ReadOnly = true, .Kind = TStoreKind::Spool},
       "it is a symbolic link (to " + store + "); a spool is a file of its own"},
      {spool, {}, "it is a spool of runs waiting for a central store, not a store of results"},
      {spool, {.ReadOnly = true}, ""},
      {spool, AsSpool, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File + " " + c.Reason);
    try {
      TStore::Open(c.File, c.Options);
      EXPECT_EQ(c.Reason, "");
    } catch (const EWrongKind& e) {
      EXPECT_EQ(e.what(), c.Reason);
    }
  }
  EXPECT_EQ(RawSql(store, {"SELECT count(*) FROM runs"}), std::vector<std::string>{"1"});
}

INSTANTIATE_TEST_SUITE_P(Central, SpoolForward, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

// The socket folder of the test server, so a test can take the server away and give it back by
// a link of its own.
std::optional<std::string> SocketFolder() {
  const std::string uri = test::PgUri() ? test::PgUri() : "";
  const auto at = uri.find("host=");
  if (at == std::string::npos || uri.find('&', at) != std::string::npos) return std::nullopt;
  return uri.substr(at + 5);
}

TEST(SpoolThread, RunsWaitWhileTheServerIsAwayAndGoOnceItAnswers) {
  const auto socket = SocketFolder();
  if (!socket) GTEST_SKIP() << "needs the test server on a local socket (KIV_TEST_PG_URI)";
  test::TTempDir dir;
  TCentral central("postgresql", dir);
  const std::string link = dir / "server";
  const std::string uri = central.WithSchema(
      std::string(test::PgUri())
          .replace(std::string(test::PgUri()).find("host="), std::string::npos, "host=" + link));
  test::TSaid said;
  TRecorderThread recorder(
      uri, [&](const std::string& l) { said(l); }, {}, {}, dir / "spool.db");
  ASSERT_EQ(recorder.Unusable(), std::nullopt);
  test::TSaid only;  // what a window's status shows after a run
  recorder.SayWhenOnlySpooled([&](const std::string& l) { only(l); });
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    TTestOutcome o = test::SampleTest("KP-" + std::to_string(i), T0 + i);
    o.RunId = "00000000-0000-4000-8000-00000000010" + std::to_string(i);
    recorder.Record(o);
    ids.push_back(o.RunId);
  }
  // Kept at once, in the spool, though no server answers.
  for (const std::string& id : ids)
    EXPECT_EQ(recorder.Committed(id, std::chrono::seconds(10)), true);
  const auto waitFor = [&](auto done, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
  };
  ASSERT_TRUE(waitFor([&] { return recorder.Backlog() == 3 && !said.Get().empty(); }));
  // A run made while the server is known to be away is said to be only in the spool.
  recorder.Record(test::SampleTest("KP-3", T0 + 3));
  ASSERT_TRUE(waitFor([&] { return !only.Get().empty(); }));
  EXPECT_EQ(only.Get().at(0), "Run kept only in the spool " + (dir / "spool.db") + " until " +
                                  TStore::Describe(uri) + " takes it");

  std::filesystem::create_directory_symlink(*socket, link);
  // The forwarder tries again after a pause that doubles with each failed pass (a run recorded
  // meanwhile does not cut it short): on a busy machine the passes while the server was away
  // may have made it several seconds.
  ASSERT_TRUE(waitFor([&] { return recorder.Backlog() == 0; },
                      TRecorderThread::LongestRetry + std::chrono::seconds(10)));
  EXPECT_EQ(central.Column("SELECT serial FROM runs ORDER BY id"),
            (std::vector<std::string>{"KP-0", "KP-1", "KP-2", "KP-3"}));
  recorder.Close();
  // The server's absence was said once, however often the forwarder tried.
  const auto lines = said.Get();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Runs kept in the spool " + (dir / "spool.db") + " until PostgreSQL", 0),
            0u)
      << lines[0];
  EXPECT_EQ(RawSql(dir / "spool.db", {"SELECT count(*) FROM runs"}), std::vector<std::string>{"0"});
}

TEST(SpoolThread, AConflictIsSaidOnce) {
  if (!test::PgUri()) GTEST_SKIP() << "no PostgreSQL server: set KIV_TEST_PG_URI";
  test::TTempDir dir;
  TCentral central("postgresql", dir);
  TTestOutcome o = test::SampleTest("KP-1", T0);
  o.RunId = "00000000-0000-4000-8000-000000000401";
  TRunRecord held = MakeRecord(o);
  held.Serial = "KP-held";
  TStore::Open(central.Location)->Write(held);
  test::TSaid said;
  {
    TRecorderThread recorder(
        central.Location, [&](const std::string& l) { said(l); }, {}, {}, dir / "spool.db");
    recorder.Record(o);
    EXPECT_EQ(recorder.Committed(o.RunId, std::chrono::seconds(10)), true);
    recorder.Close();
  }
  EXPECT_EQ(said.Get(), std::vector<std::string>{ConflictLine(central.Location, o.RunId)});
  EXPECT_EQ(central.Column("SELECT serial FROM runs"), std::vector<std::string>{"KP-held"});
}

TEST(SpoolThread, RunsForAnotherStoreStayAndAreSaidOnce) {
  if (!test::PgUri()) GTEST_SKIP() << "no PostgreSQL server: set KIV_TEST_PG_URI";
  test::TTempDir dir;
  TCentral central("postgresql", dir);
  TRunRecord other = SampleRun("01", T0);
  other.Destination = "postgresql://kiv@elsewhere:5432/results";
  TStore::Open(dir / "spool.db", AsSpool)->Write(other);
  test::TSaid said;
  {
    TRecorderThread recorder(
        central.Location, [&](const std::string& l) { said(l); }, {}, {}, dir / "spool.db");
    for (int i = 0; i < 2; ++i) {
      TTestOutcome o = test::SampleTest("KP-" + std::to_string(i), T0 + i);
      o.RunId = "00000000-0000-4000-8000-00000000050" + std::to_string(i);
      recorder.Record(o);
      EXPECT_EQ(recorder.Committed(o.RunId, std::chrono::seconds(10)), true);
    }
    // The last pass is given time: the default is a short command's 200 ms, and on a busy
    // machine the forwarder's first opening of a new central store (its tables made) takes more.
    recorder.Close(TRecorderThread::DefaultBound, std::chrono::seconds(20));
  }
  EXPECT_EQ(central.Column("SELECT serial FROM runs ORDER BY serial"),
            (std::vector<std::string>{"KP-0", "KP-1"}));
  EXPECT_EQ(RawSql(dir / "spool.db", {"SELECT serial FROM runs"}),
            std::vector<std::string>{"KP-01"});
  EXPECT_EQ(said.Get(),
            std::vector<std::string>{ElsewhereLine(dir / "spool.db", *other.Destination, 1)});
}

TEST(SpoolThread, AStalledServerHoldsNeitherTheRunNorTheEnd) {
  test::TTempDir dir;
  const test::TSilentServer server(dir.Path / "stopped");
  test::TSaid said;
  auto recorder = std::make_unique<TRecorderThread>(
      server.Uri(), [&](const std::string& l) { said(l); }, TStoreOptions{}, TRunContext{},
      dir / "spool.db");
  TTestOutcome o = test::SampleTest("KP-1", T0);
  o.RunId = "00000000-0000-4000-8000-000000000201";
  const auto start = std::chrono::steady_clock::now();
  recorder->Record(o);
  EXPECT_EQ(recorder->Committed(o.RunId, std::chrono::seconds(10)), true);
  // The end waits for the forwarder a bounded time only, whatever the server does.
  recorder->Close(std::chrono::seconds(30), std::chrono::milliseconds(500));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  recorder.reset();
  EXPECT_EQ(RawSql(dir / "spool.db", {"SELECT serial FROM runs"}),
            std::vector<std::string>{"KP-1"});
}

TEST(PostgresBounds, ALockedTableEndsTheStatementAfterItsTimeOut) {
  if (!test::PgUri()) GTEST_SKIP() << "no PostgreSQL server: set KIV_TEST_PG_URI";
  test::TTempDir dir;
  TCentral central("postgresql", dir);
  TStore::Open(central.Location)->Write(SampleRun("01", T0));
  PGconn* holder = PQconnectdb(central.Location.c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  PQclear(PQexec(holder, "BEGIN"));
  PQclear(PQexec(holder, "LOCK TABLE runs IN ACCESS EXCLUSIVE MODE"));
  try {
    TStore::Open(central.Location)->Write(SampleRun("02", T0 + 1));
    ADD_FAILURE() << "written past the lock";
  } catch (const EStore& e) {
    EXPECT_NE(std::string(e.what()).find("statement timeout"), std::string::npos) << e.what();
  }
  PQclear(PQexec(holder, "ROLLBACK"));
  PQfinish(holder);
}

// An interrupt while the end waits for the forwarder's last pass ends the wait at once.
TEST(SpoolThread, AnInterruptEndsTheLastPassAtOnce) {
  if (!test::PgUri()) GTEST_SKIP() << "no PostgreSQL server: set KIV_TEST_PG_URI";
  test::TTempDir dir;
  TCentral central("postgresql", dir);
  TStore::Open(central.Location);
  // Another session holds the runs table: the last pass waits for the statement time-out (5 s).
  PGconn* holder = PQconnectdb(central.Location.c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  PQclear(PQexec(holder, "BEGIN"));
  PQclear(PQexec(holder, "LOCK TABLE runs IN ACCESS EXCLUSIVE MODE"));
  std::atomic<bool> interrupted{false};
  TRecorderThread recorder(central.Location, {}, TStoreOptions{}, TRunContext{}, dir / "spool.db");
  recorder.EndWaitingWhen([&] { return interrupted.load(); });
  TTestOutcome o = test::SampleTest("KP-1", T0);
  o.RunId = "00000000-0000-4000-8000-000000000601";
  recorder.Record(o);
  EXPECT_EQ(recorder.Committed(o.RunId, std::chrono::seconds(10)), true);
  std::thread interrupt([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    interrupted = true;
  });
  const auto start = std::chrono::steady_clock::now();
  recorder.Close(std::chrono::seconds(30), std::chrono::seconds(20));
  const auto took = std::chrono::steady_clock::now() - start;
  interrupt.join();
  PQclear(PQexec(holder, "ROLLBACK"));
  PQfinish(holder);
  // Generous for a loaded machine; without the interrupt it would wait out the server.
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(RawSql(dir / "spool.db", {"SELECT serial FROM runs"}),
            std::vector<std::string>{"KP-1"});
}

// A fresh account: the settings folder does not exist yet; the spool makes it, private.
TEST(SpoolThread, TheSpoolMakesItsFolder) {
  test::TTempDir dir;
  const std::filesystem::path folder = dir.Path / "config" / "Kiv_Tool_";
  TRecorderThread recorder("postgresql://kiv@/kivtest?host=/nowhere", {}, {}, {},
                           (folder / "Kiv-Spool.db").string());
  EXPECT_EQ(recorder.Unusable(), std::nullopt);
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST(SpoolThread, AStoreThatCannotBeUsedIsFoundBeforeAnyRun) {
  test::TTempDir dir;
  std::filesystem::create_directory(dir / "Kiv-Spool.db");
  const struct {
    std::string Location, Spool, Reason;
  } cases[] = {
      {"postgresql://kiv:pw@[::1/results", dir / "spool.db",
       "the store's PostgreSQL URI cannot be read (not shown: it may hold a password)"},
      {"postgresql://kiv@/kivtest?host=/nowhere", dir / "Kiv-Spool.db",
       "the spool SQLite database " + (dir / "Kiv-Spool.db") +
           " cannot be used: not a regular file"},
  };
  for (const auto& c : cases) {
    TRecorderThread recorder(c.Location, {}, {}, {}, c.Spool);
    ASSERT_TRUE(recorder.Unusable()) << c.Location;
    EXPECT_NE(recorder.Unusable()->find(c.Reason), std::string::npos) << *recorder.Unusable();
  }
}

}  // namespace
