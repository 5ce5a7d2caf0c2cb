// The store on both databases: what goes in comes out, filters, schema versions, several writers.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "Db.h"
#include "Export.h"
#include "Limits.h"
#include "RawSql.h"
#include "Recorder.h"
#include "RunJson.h"
#include "SampleOutcomes.h"
#include "Store.h"
#include "TempDir.h"

using namespace kiv;
using namespace kiv::results;
using kiv::test::RawSql;

namespace {

constexpr std::int64_t Day = 86400000;
constexpr std::int64_t T0 = 1765843200000;  // 2025-12-16 00:00 UTC

class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgresql") {
      if (!test::PgUri())
        GTEST_SKIP() << "no PostgreSQL server: set KIV_TEST_PG_URI (scripts/test.sh starts one)";
      Schema = "t" + std::to_string(::getpid());
      Location = test::FreshSchema(Schema);
    } else {
      Location = Dir / "results.db";
    }
  }

  void TearDown() override {
    if (!Schema.empty()) RawSql(test::PgUri(), {"DROP SCHEMA " + Schema + " CASCADE"});
  }

  // Takes the database back to what an older program made of it: its rows stay, the columns and
  // index later versions added go.
  void AgeTo(int version) {
    std::vector<std::string> sql;
    if (version < 15)
      sql.insert(sql.end(), {"DROP TABLE serial_days", "DROP TABLE serial_days_built"});
    if (version < 14)
      for (const char* column : {"bundle_name", "bundle_version", "bundle_sha256"})
        sql.push_back(std::string("ALTER TABLE runs DROP COLUMN ") + column);
    if (version < 13)
      sql.insert(sql.end(), {"DROP TABLE reading_trends", "DROP TABLE reading_trends_built"});
    if (version < 12)
      for (const char* table : {"run_days", "line_days", "run_days_built"})
        sql.push_back(std::string("DROP TABLE ") + table);
    if (version < 11) sql.push_back("ALTER TABLE runs DROP COLUMN image_sha256");
    if (version < 10)
      sql.insert(sql.end(), {"DROP TABLE reading_days", "DROP TABLE reading_days_built"});
    if (version < 9)
      sql.insert(sql.end(), {"ALTER TABLE kiv_schema DROP COLUMN kind",
                             "ALTER TABLE runs DROP COLUMN destination"});
    if (version < 8)
      for (const char* column : {"operator_name", "order_ref"})
        sql.push_back(std::string("ALTER TABLE runs DROP COLUMN ") + column);
    if (version < 7) {
      sql.push_back("DROP INDEX runs_run_uuid");
      sql.push_back("ALTER TABLE runs DROP COLUMN run_uuid");
    }
    if (version < 6)
      for (const char* index : {"runs_day", "runs_first", "pins_failed", "runs_update"})
        sql.push_back(std::string("DROP INDEX IF EXISTS ") + index);
    if (version < 5)
      for (const char* column : {"limits_name", "limits_version", "limits_sha256"})
        sql.push_back(std::string("ALTER TABLE runs DROP COLUMN ") + column);
    if (version < 4)
      sql.insert(sql.end(), {"DROP INDEX runs_serial_folded",
                             "CREATE INDEX runs_serial ON runs (serial, started_ms)"});
    if (version < 3)
      for (const char* column :
           {"failure_kind", "failure_cause", "leds_0", "leds_1", "carried_end_offset"})
        sql.push_back(std::string("ALTER TABLE runs DROP COLUMN ") + column);
    if (version < 3) sql.push_back("ALTER TABLE pins DROP COLUMN result");
    if (version < 2) sql.push_back("DROP INDEX runs_serial");
    sql.push_back("UPDATE kiv_schema SET version = " + std::to_string(version));
    RawSql(Location, sql);
  }

  std::int64_t Write(const TRunRecord& r) { return TStore::Open(Location)->Write(r); }
  std::vector<TRunRecord> Query(const TFilter& f = {}, TDetail detail = TDetail::All) {
    return TStore::Open(Location)->Query(f, detail);
  }

  test::TTempDir Dir;
  std::string Location;
  std::string Schema;
};

TEST_P(StoreTest, WhatGoesInComesOutWhole) {
  TTestOutcome failing = test::SampleTest("KP-0001", T0, "SCK");
  // Device texts that must reach the database only as data.
  failing.Programmer->Serial = "K'); DROP TABLE runs; --\xB5";
  failing.Limits = {"line 3 '; --", "2026-12", std::string(64, 'a')};
  const TRunRecord test = MakeRecord(failing, {"line-3", "9.9.9"});
  const TRunRecord update = MakeRecord(test::SampleUpdate("KP-0001", T0 + 1000, true));
  const TRunRecord broken = MakeRecord(test::SampleFailedTest(
      "COM3", T0 + 2000, "Connection failed\r\nVerbindung fehlgeschlagen\r\nTIMEOUT, \"quoted\""));
  const std::int64_t idTest = Write(test);
  Write(update);
  Write(broken);

  const auto runs = Query();
  ASSERT_EQ(runs.size(), 3u);
  const TRunRecord& back = runs[2];  // oldest last
  EXPECT_EQ(back.Id, idTest);
  EXPECT_EQ(*back.Serial, "K'); DROP TABLE runs; --\xEF\xBF\xBD");
  EXPECT_EQ(back.Station, "line-3");
  EXPECT_EQ(back.ProgramVersion, "9.9.9");
  EXPECT_EQ(back.StartedMs, T0);
  EXPECT_EQ(back.DurationMs, 7060);
  EXPECT_EQ(back.Verdict, TVerdict::ErrorsFound);
  EXPECT_EQ(back.SysCode, 0x4580);
  EXPECT_EQ(back.ProgrammerVersion, 47);
  EXPECT_EQ(back.Voltage, 330);
  EXPECT_EQ(back.LimitsName, "line 3 '; --");
  EXPECT_EQ(back.LimitsVersion, "2026-12");
  EXPECT_EQ(back.LimitsSha256, std::string(64, 'a'));
  ASSERT_EQ(back.Pins.size(), test.Pins.size());
  for (std::size_t i = 0; i < back.Pins.size(); ++i) {
    EXPECT_EQ(back.Pins[i].Line, test.Pins[i].Line);
    EXPECT_EQ(back.Pins[i].Label, test.Pins[i].Label);
    EXPECT_EQ(back.Pins[i].Icon, test.Pins[i].Icon);
    EXPECT_EQ(back.Pins[i].Passed, test.Pins[i].Passed);
    EXPECT_EQ(back.Pins[i].Result, test.Pins[i].Result);
  }
  EXPECT_EQ(back.Pins[5].Result, "failed");  // SCK
  EXPECT_EQ(back.Leds, (std::array<int, 2>{2, 0}));
  EXPECT_EQ(back.FailureKind, std::nullopt);
  ASSERT_EQ(back.Readings.size(), test.Readings.size());
  for (std::size_t i = 0; i < back.Readings.size(); ++i) {
    const auto &a = back.Readings[i], &b = test.Readings[i];
    EXPECT_EQ(std::tie(a.Seq, a.Command, a.Channel, a.DriveWord, a.Centivolts, a.Pin, a.Low, a.High,
                       a.Passed),
              std::tie(b.Seq, b.Command, b.Channel, b.DriveWord, b.Centivolts, b.Pin, b.Low, b.High,
                       b.Passed));
  }
  EXPECT_EQ(runs[2].Readings.back().Channel, std::nullopt);  // the high voltage's 0xA5

  const TRunRecord& up = runs[1];
  EXPECT_EQ(up.Job, TJob::Update);
  EXPECT_EQ(up.Verdict, TVerdict::Written);
  EXPECT_EQ(up.VersionBefore, 46);
  EXPECT_EQ(up.VersionAfter, 47);
  EXPECT_EQ(up.BlocksWritten, 74);
  EXPECT_EQ(up.Forced, false);
  EXPECT_EQ(up.CarriedInfo, "KIV-PROG FW 4.7");
  EXPECT_EQ(up.CarriedEndOffset, 27112);
  EXPECT_EQ(up.CarriedSha256, std::string(64, 'b'));
  EXPECT_EQ(up.Bundle, (TBundleId{"line-3", 7, std::string(64, 'c')}));
  EXPECT_EQ(back.Bundle, std::nullopt);  // ran without one
  EXPECT_TRUE(up.Pins.empty());

  EXPECT_EQ(runs[0].FailureText, broken.FailureText);
  EXPECT_EQ(runs[0].FailureKind, "other");
  EXPECT_EQ(runs[0].Serial, std::nullopt);
  EXPECT_EQ(runs[0].Port, "COM3");
}

TEST_P(StoreTest, ControlBytesAreKeptAndTheTableShowsThemEscaped) {
  // A programmer whose serial would retitle the terminal, clear it and print a line of its own.
  const std::string serial = "X\x1b]0;pwn\x07\x1b[2J\nOK \xC2\x9B";
  Write(MakeRecord(test::SampleTest(serial, T0)));
  const auto runs = Query({.Serial = serial}, TDetail::FailedPins);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Serial, serial);

  std::ostringstream table;
  WriteTable(table, runs);
  const std::string t = table.str();
  EXPECT_NE(t.find(" X\\x1b]0;pwn\\x07\\x1b[2J\\x0aOK \\u009b "), std::string::npos) << t;
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 2);  // the heading and the run
  EXPECT_EQ(t.find_first_of("\x1b\x07"), std::string::npos);
}

TEST_P(StoreTest, FiltersChooseNewestFirst) {
  Write(MakeRecord(test::SampleTest("A", T0)));
  Write(MakeRecord(test::SampleTest("B", T0 + Day, "MOSI")));
  Write(MakeRecord(test::SampleUpdate("A", T0 + 2 * Day, false)));
  Write(MakeRecord(test::SampleTest("A", T0 + 3 * Day, "MISO")));

  const auto ids = [&](const TFilter& f) {
    std::vector<std::string> out;
    for (const auto& r : Query(f, TDetail::Runs))
      out.push_back(r.Serial.value_or("?") + "@" + std::to_string((r.StartedMs - T0) / Day));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids({}), (V{"A@3", "A@2", "B@1", "A@0"}));
  EXPECT_EQ(ids({.Serial = "A"}), (V{"A@3", "A@2", "A@0"}));
  EXPECT_EQ(ids({.SinceMs = T0 + Day, .UntilMs = T0 + 3 * Day}), (V{"A@2", "B@1"}));
  EXPECT_EQ(ids({.Verdicts = {TVerdict::ErrorsFound}}), (V{"A@3", "B@1"}));
  EXPECT_EQ(ids({.Serial = "A", .Verdicts = {TVerdict::Passed, TVerdict::UpToDate}}),
            (V{"A@2", "A@0"}));
  EXPECT_EQ(ids({.Job = TJob::Update}), (V{"A@2"}));
  EXPECT_EQ(ids({.Limit = 2}), (V{"A@3", "A@2"}));
  EXPECT_EQ(ids({.Serial = "nobody"}), V{});

  // Details belong to the chosen runs only, also under a limit.
  const auto two = Query({.Limit = 2}, TDetail::All);
  EXPECT_EQ(two[0].Pins.size(), 8u);
  EXPECT_FALSE(two[0].Readings.empty());
  EXPECT_TRUE(two[1].Readings.empty());
  const auto failed = Query({.Serial = "B"}, TDetail::FailedPins);
  ASSERT_EQ(failed[0].Pins.size(), 1u);
  EXPECT_EQ(failed[0].Pins[0].Line, "MOSI");
  EXPECT_TRUE(failed[0].Readings.empty());
}

// A serial is typed as the label says, whatever case the programmer reports; a trailing '*' asks
// for a prefix, and SQL's own wildcards in it are plain characters. A station is a host name, the
// same in any case.
TEST_P(StoreTest, SerialsAndStationsMatchWithoutCaseSerialsByPrefixPortsExactly) {
  for (const char* serial : {"KP-0101", "kp-0102", "KP-02", "KP_0", "KPX0", "KP%9", "KP!1"}) {
    TTestOutcome t = test::SampleTest(serial, T0);
    t.Port = std::string("/dev/tty-") + serial;
    TRunRecord r = MakeRecord(t);
    r.Station = serial[2] == '-' ? "Line-3" : "line-4";
    Write(r);
  }
  const auto serials = [&](const TFilter& f) {
    std::vector<std::string> out;
    for (const auto& r : Query(f, TDetail::Runs))
      out.push_back(*r.Serial);
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::string>;
  const std::pair<TFilter, V> cases[] = {
      {{.Serial = "kp-0101"}, {"KP-0101"}},
      {{.Serial = "KP-0102"}, {"kp-0102"}},
      {{.Serial = "KP-01"}, {}},
      {{.Serial = "KP-01*"}, {"KP-0101", "kp-0102"}},
      {{.Serial = "kp-*"}, {"KP-0101", "KP-02", "kp-0102"}},
      {{.Serial = "KP_*"}, {"KP_0"}},
      {{.Serial = "KP%*"}, {"KP%9"}},
      {{.Serial = "KP!*"}, {"KP!1"}},
      {{.Serial = "*"}, {"KP!1", "KP%9", "KP-0101", "KP-02", "KPX0", "KP_0", "kp-0102"}},
      {{.Serial = "KP*0"}, {}},
      {{.Port = "/dev/tty-KP-02"}, {"KP-02"}},
      {{.Port = "/dev/tty-kp-02"}, {}},
      {{.Serial = "kp*", .Port = "/dev/tty-KPX0"}, {"KPX0"}},
      {{.Station = "LINE-3"}, {"KP-0101", "KP-02", "kp-0102"}},
      {{.Serial = "KP-01*", .Station = "line-3"}, {"KP-0101", "kp-0102"}},
      {{.Station = "line"}, {}},
  };
  for (const auto& [filter, expected] : cases)
    EXPECT_EQ(serials(filter), expected)
        << filter.Serial.value_or("") << filter.Port.value_or("") << filter.Station.value_or("");
}

// A row is outside input like any other: one whose job or verdict names nothing this program
// knows (a newer program's) is read with its word as it stands, never as some verdict it does not
// say, and the rest of the store reads as ever; written on (a spool forwarding it), the word stays.
TEST_P(StoreTest, ARowWithAnUnknownVerdictOrJobIsShownAsItsWord) {
  const std::int64_t id = Write(MakeRecord(test::SampleTest("A", T0)));
  const std::int64_t other = Write(MakeRecord(test::SampleUpdate("B", T0 + 1, true)));
  Write(MakeRecord(test::SampleTest("C", T0 + 2)));
  test::RawSql(Location, {"UPDATE runs SET verdict = 'fine' WHERE id = " + std::to_string(id),
                          "UPDATE runs SET job = 'calibrate', verdict = '" + std::string(200, 'x') +
                              "\x01' WHERE id = " + std::to_string(other)});
  const auto runs = Query({}, TDetail::All);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(VerdictName(runs[2]), "fine");
  EXPECT_EQ(JobName(runs[2]), "test");
  EXPECT_FALSE(runs[2].Good());
  EXPECT_EQ(JobName(runs[1]), "calibrate");
  EXPECT_EQ(VerdictName(runs[1]), std::string(64, 'x'));  // bounded
  EXPECT_EQ(VerdictName(runs[0]), "passed");
  EXPECT_EQ(RunObject(runs[2])["verdict"], "fine");
  EXPECT_EQ(TStore::Open(Location)->Summarise({}).Newest.size(), 3u);
  // Forwarded as it was read.
  test::TTempDir dir;
  auto copy = TStore::Open(dir / "copy.db");
  copy->WriteAll(runs);
  const auto again = copy->Query({}, TDetail::Runs);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(VerdictName(again[2]), "fine");
  EXPECT_EQ(JobName(again[1]), "calibrate");
}

TEST_P(StoreTest, OlderSchemaIsMigratedAndNewerRefused) {
  Write(MakeRecord(test::SampleTest("A", T0)));
  // What a database of the first version looked like: the serial index came with version 2.
  AgeTo(1);
  {
    auto store = TStore::Open(Location);
    EXPECT_EQ(store->StoredSchemaVersion(), TStore::SchemaVersion);
    EXPECT_EQ(store->Query({}, TDetail::All).size(), 1u);
  }
  RawSql(Location, {"UPDATE kiv_schema SET version = 99"});
  TRecorder recorder(Location);
  const auto line = recorder.Record(test::SampleTest("A", T0 + 1));
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "Run not recorded in " + TStore::Describe(Location) +
                       ": its schema version 99 is newer than this program's " +
                       std::to_string(TStore::SchemaVersion));
  EXPECT_EQ(RawSql(Location, {"SELECT count(*) FROM runs"}), std::vector<std::string>{"1"});
}

// Runs recorded by a program of schema 2: after the migration they read with nulls for what was
// not kept, their pins' results told by icon and judgement, and new runs are kept whole beside
// them.
TEST_P(StoreTest, RunsOfSchemaTwoReadWithNullsAndDerivedPinResults) {
  TTestOutcome test = test::SampleTest("A", T0, "SCK");
  test.Pins[6].Result = TPinResult::NoTest;      // MISO without the supply: a cross, no judgement
  test.Pins[7].Result = TPinResult::NotChecked;  // GND: never got to
  TTestOutcome stopped = test::SampleFailedTest("/dev/ttyACM0", T0 + 1, "Interrupted");
  stopped.Verdict = TTestVerdict::Interrupted;
  stopped.FailureKind = TFailureKind::Interrupted;
  TTestOutcome silent = test::SampleFailedTest("/dev/ttyACM0", T0 + 2, "NO ANSWER");
  silent.FailureKind = TFailureKind::NoAnswer;
  for (const TTestOutcome& o : {test, stopped, silent})
    Write(MakeRecord(o));
  AgeTo(2);

  EXPECT_EQ(TStore::Open(Location)->StoredSchemaVersion(), TStore::SchemaVersion);
  auto runs = Query();
  ASSERT_EQ(runs.size(), 3u);
  const TRunRecord& old = runs[2];
  EXPECT_EQ(old.FailureKind, std::nullopt);
  EXPECT_EQ(old.Leds, std::nullopt);
  EXPECT_EQ(old.LimitsName, std::nullopt);
  EXPECT_EQ(old.LimitsSha256, std::nullopt);
  std::vector<std::string> results;
  for (const TStoredPin& p : old.Pins)
    results.push_back(p.Result);
  EXPECT_EQ(results, (std::vector<std::string>{"passed", "passed", "passed", "passed", "passed",
                                               "failed", "no-test", "not-checked"}));
  // The run object still names a kind: a stop by its verdict, the rest as other.
  EXPECT_EQ(RunObject(runs[1])["failure"]["kind"], "interrupted");
  EXPECT_EQ(RunObject(runs[0])["failure"]["kind"], "other");
  EXPECT_EQ(RunObject(old)["test"]["leds"], nullptr);

  Write(MakeRecord(silent));
  runs = Query();
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[0].FailureKind, "no-answer");
}

// What kivprog reports live and what the history reads back from the store are the same object.
TEST_P(StoreTest, ReadBackIsTheLiveRunObject) {
  TTestOutcome errors = test::SampleTest("KP-2", T0 + 1, "SCK");
  errors.Pins[6].Result = TPinResult::NoTest;
  errors.Pins[6].Label = "MISO: no test";
  TTestOutcome denied =
      test::SampleFailedTest("/dev/tty\xff\xfe", T0 + 2, "Unable to open com port (Error: 13)");
  denied.FailureKind = TFailureKind::Port;
  denied.FailureCause = "/dev/tty\xff\xfe: permission denied";
  TTestOutcome stopped = test::SampleTest("KP-3", T0 + 3);
  stopped.Verdict = TTestVerdict::Interrupted;
  stopped.FailureText = "Interrupted";
  stopped.FailureKind = TFailureKind::Interrupted;
  TTestOutcome judged = test::SampleTest("KP-4", T0 + 6);
  judged.Limits = BuiltInLimits().Id;
  TUpdateOutcome kept = test::SampleUpdate("KP-5", T0 + 7, false);
  kept.Verdict = TUpdateVerdict::NewerKept;
  kept.VersionBefore = 48;
  std::vector<TRunRecord> live = {
      MakeRecord(test::SampleTest("KP-1", T0)),
      MakeRecord(errors),
      MakeRecord(denied),
      MakeRecord(stopped),
      MakeRecord(test::SampleUpdate("KP-1", T0 + 4, true)),
      MakeRecord(test::SampleUpdate("KP-1", T0 + 5, false)),
      MakeRecord(judged),
      MakeRecord(kept),
  };
  for (const TRunRecord& r : live)
    Write(r);
  auto back = Query();
  ASSERT_EQ(back.size(), live.size());
  std::reverse(back.begin(), back.end());
  for (std::size_t i = 0; i < live.size(); ++i)
    EXPECT_EQ(RunObject(back[i]), RunObject(live[i])) << JsonText(RunObject(live[i]), 2);
}

// Who ran a run, where and for which order: kept, read back, chosen by, and null for the runs
// recorded before they were kept.
TEST_P(StoreTest, StationOperatorAndOrderAreKeptAndChooseRuns) {
  const auto run = [](const std::string& serial, std::int64_t at, TRunIdentity identity) {
    TTestOutcome o = test::SampleTest(serial, at);
    o.Identity = std::move(identity);
    return MakeRecord(o);
  };
  Write(run("OLD", T0, {"line-1", "anna", "PO-1"}));
  AgeTo(7);
  Write(run("A", T0 + 1, {"line-1", "anna", "PO-1"}));
  Write(run("B", T0 + 2, {"line-2", "bert", "PO-1"}));
  // Parts not told: the host's name, no operator, no order.
  Write(run("C", T0 + 3, {}));
  TUpdateOutcome update = test::SampleUpdate("D", T0 + 4, true);
  update.Identity = {"line-2", "anna", "PO-2"};
  Write(MakeRecord(update));

  const auto serials = [&](const TFilter& f) {
    std::string out;
    for (const auto& r : Query(f, TDetail::Runs))
      out += r.Serial.value_or("?");
    return out;
  };
  EXPECT_EQ(serials({.Station = "line-1"}), "AOLD");
  EXPECT_EQ(serials({.Operator = "anna"}), "DA");
  EXPECT_EQ(serials({.Order = "PO-1"}), "BA");
  EXPECT_EQ(serials({.Station = "line-2", .Operator = "anna", .Order = "PO-2"}), "D");
  // Typed by hand: the same in any case, as station and serial are.
  EXPECT_EQ(serials({.Operator = "ANNA"}), "DA");
  EXPECT_EQ(serials({.Station = "LINE-2", .Operator = "Anna", .Order = "po-2"}), "D");
  EXPECT_EQ(serials({.Station = HostName()}), "C");

  const auto runs = Query();
  ASSERT_EQ(runs.size(), 5u);
  const auto json = [&](std::size_t i) { return RunObject(runs[i]); };
  EXPECT_EQ(json(0)["station"], "line-2");
  EXPECT_EQ(json(0)["operator"], "anna");
  EXPECT_EQ(json(0)["order"], "PO-2");
  EXPECT_EQ(json(1)["station"], HostName());
  EXPECT_EQ(json(1)["operator"], nullptr);
  EXPECT_EQ(json(1)["order"], nullptr);
  EXPECT_EQ(json(4)["station"], "line-1");  // recorded before: kept its station only
  EXPECT_EQ(json(4)["operator"], nullptr);
}

// A reader's connection is read-only on both databases: whatever it is asked, it writes nothing.
TEST_P(StoreTest, AReaderWritesNothing) {
  Write(MakeRecord(test::SampleTest("A", T0)));
  auto reader = TStore::Open(Location, {.Create = false, .ReadOnly = true});
  EXPECT_EQ(reader->Query({}, TDetail::All).size(), 1u);
  EXPECT_THROW(reader->Write(MakeRecord(test::SampleTest("B", T0 + 1))), EStore);
  EXPECT_EQ(Query({}, TDetail::Runs).size(), 1u);
}

// A run id is kept once: the same run again and another run under its id both leave the first as
// it was, and the recorder says which it was, once each.
TEST_P(StoreTest, ARepeatedRunIdIsKeptOnceAndSaid) {
  TTestOutcome first = test::SampleTest("KP-1", T0);
  first.RunId = "00000000-0000-4000-8000-000000000301";
  TTestOutcome other = test::SampleTest("KP-2", T0 + 5);
  other.RunId = first.RunId;
  TRecorder recorder(Location);
  EXPECT_EQ(recorder.Record(first), std::nullopt);
  const std::string prefix =
      "Run " + first.RunId + " not recorded again: " + TStore::Describe(Location);
  EXPECT_EQ(recorder.Record(first), prefix + " holds it already");
  EXPECT_EQ(recorder.Record(other), prefix + " holds another run of that id, which it keeps");
  auto store = TStore::Open(Location);
  EXPECT_EQ(store->Put(MakeRecord(first)).Kept, TKept::Repeat);
  EXPECT_EQ(store->Put(MakeRecord(other)).Kept, TKept::Conflict);
  const auto runs = Query({}, TDetail::All);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Serial, "KP-1");
  EXPECT_EQ(runs[0].Pins.size(), MakeRecord(first).Pins.size());
}

// A run of many readings and runs of few, one after another through one store: each comes back
// with every reading it had, in its order, and the totals count every judged one of them (stuck
// ones apart).
TEST_P(StoreTest, RunsOfManyAndOfFewReadingsEachComeBackWhole) {
  const TRunRecord sample = MakeRecord(test::SampleTest("KP-1", T0));
  ASSERT_FALSE(sample.Readings.empty());
  std::vector<TRunRecord> made;
  std::int64_t judged = 0;
  auto store = TStore::Open(Location);
  for (const std::size_t readings : {std::size_t(300), sample.Readings.size(), std::size_t(280),
                                     std::size_t(1), std::size_t(300)}) {
    TRunRecord r = sample;
    r.RunId = "00000000-0000-4000-8000-" + std::to_string(100000000000 + made.size());
    r.StartedMs = T0 + std::int64_t(made.size());
    r.Readings.clear();
    for (std::size_t i = 0; i < readings; ++i) {
      TStoredReading rd = sample.Readings[i % sample.Readings.size()];
      rd.Seq = int(i);
      rd.Centivolts = int(i * 7 % 500);
      r.Readings.push_back(rd);
      judged += rd.Low && rd.High ? 1 : 0;
    }
    ASSERT_EQ(store->Put(r).Kept, TKept::New);
    made.push_back(r);
  }
  const std::vector<TRunRecord> back = store->Query({.OldestFirst = true}, TDetail::All);
  ASSERT_EQ(back.size(), made.size());
  for (std::size_t k = 0; k < made.size(); ++k) {
    ASSERT_EQ(back[k].Readings.size(), made[k].Readings.size()) << "run " << k;
    for (std::size_t i = 0; i < made[k].Readings.size(); ++i) {
      EXPECT_EQ(back[k].Readings[i].Seq, made[k].Readings[i].Seq);
      EXPECT_EQ(back[k].Readings[i].Centivolts, made[k].Readings[i].Centivolts);
      EXPECT_EQ(back[k].Readings[i].Pin, made[k].Readings[i].Pin);
    }
    EXPECT_EQ(back[k].Pins.size(), made[k].Pins.size());
  }
  EXPECT_EQ(RawSql(Location, {"SELECT SUM(n + stuck) FROM reading_days"}),
            std::vector<std::string>{std::to_string(judged)});
}

// A statement is kept prepared and its texts are bound where they lie, not copied: asked again
// with fewer values, it holds none of the last ones, whose texts are gone by then.
TEST(SqliteStatements, AskedAgainWithFewerValuesHoldsNoneOfTheLastOnes) {
  test::TTempDir dir;
  auto c = results::db::OpenSqlite(dir / "statements.db", 1000, true, results::db::TSync::Off, 0);
  std::vector<std::string> got;
  const auto ask = [&](const results::db::TParams& values) {
    c->Query("SELECT ?1, ?2", values, [&](const results::db::TRow& r) {
      got = {r.IsNull(0) ? "null" : r.Text(0), r.IsNull(1) ? "null" : r.Text(1)};
    });
  };
  for (const auto& [values, expected] :
       std::vector<std::pair<results::db::TParams, std::vector<std::string>>>{
           {{std::string(40, 'a'), std::string(40, 'b')},
            {std::string(40, 'a'), std::string(40, 'b')}},
           {{std::string("again")}, {"again", "null"}},
           {{std::int64_t(7), std::string(30, 'c')}, {"7", std::string(30, 'c')}},
           {{}, {"null", "null"}}}) {
    ask(results::db::TParams(values));  // a copy, freed before the next question
    EXPECT_EQ(got, expected);
  }
}

TEST_P(StoreTest, SeveralStationsWriteAtOnce) {
  constexpr int PerStation = 15;
  std::vector<std::thread> stations;
  std::mutex lock;
  std::vector<std::string> failures;
  for (int s = 0; s < 3; ++s)
    stations.emplace_back([&, s] {
      // Each station its own connection, as separate programs have; a long busy time-out, since
      // here the writers wait for each other on purpose.
      TRecorder recorder(Location, {.BusyTimeoutMs = 10000}, {"station-" + std::to_string(s), ""});
      for (int i = 0; i < PerStation; ++i)
        if (auto line = recorder.Record(test::SampleTest("S" + std::to_string(s), T0 + i))) {
          std::lock_guard guard(lock);
          failures.push_back(*line);
        }
    });
  for (auto& t : stations)
    t.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(Query({}, TDetail::Runs).size(), 3u * PerStation);
  const auto s1 = Query({.Serial = "S1"}, TDetail::All);
  ASSERT_EQ(s1.size(), std::size_t(PerStation));
  EXPECT_EQ(s1[0].Station, "station-1");
}

INSTANTIATE_TEST_SUITE_P(Databases, StoreTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

TEST(StoreLocation, DefaultBesideTheSettingsAndEmptyTurnsOff) {
  EXPECT_EQ(Location("/opt/kiv/Kiv-Tool.ini", std::nullopt), "/opt/kiv/Kiv-Results.db");
  EXPECT_EQ(Location("/opt/kiv/Kiv-Tool.ini", std::string()), "");
  EXPECT_EQ(Location("/opt/kiv/Kiv-Tool.ini", std::string("postgresql://db/line")),
            "postgresql://db/line");
  TRecorder off("");
  EXPECT_FALSE(off.Enabled());
  EXPECT_EQ(off.Record(test::SampleTest("A", T0)), std::nullopt);
}

TEST(StoreLocation, ARelativeFileIsBesideTheSettings) {
  EXPECT_EQ(Location("/opt/kiv/Kiv-Tool.ini", std::string("sub/my.db")), "/opt/kiv/sub/my.db");
  EXPECT_EQ(Location("/opt/kiv/Kiv-Tool.ini", std::string("/srv/r.db")), "/srv/r.db");
  EXPECT_EQ(Location("/opt/kiv/Kiv-Tool.ini", std::string("postgres://db/line")),
            "postgres://db/line");
}

// Every way a password can stand in a location, and every way a location can look like a file
// name to a careless reader, is shown without the password.
TEST(StoreLocation, DescriptionsLeaveOutPasswords) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/x/r.db", "SQLite database /x/r.db"},
      {"postgresql://kiv:secret@db:5432/line", "PostgreSQL database postgresql://kiv@db:5432/line"},
      {"postgresql://kiv:se/cr@et@db/line", "PostgreSQL database postgresql://kiv@db/line"},
      {"postgresql://kiv:se?cret@db/line", "PostgreSQL database postgresql://kiv@db/line"},
      {"postgresql://db/line?password=secret&sslmode=require",
       "PostgreSQL database postgresql://db/line?&sslmode=require"},
      {"postgresql://db/line?password=secret&password=secret2",
       "PostgreSQL database postgresql://db/line?&"},
      {"postgresql://db/line?pass%77ord=secret", "PostgreSQL database postgresql://db/line?"},
      {"postgresql://db/line?PASSWORD=secret", "PostgreSQL database postgresql://db/line?"},
      {" postgresql://kiv:secret@db/line", "PostgreSQL database postgresql://kiv@db/line"},
      {"POSTGRESQL://kiv:secret@db/line", "PostgreSQL database POSTGRESQL://kiv@db/line"},
      {"postgresql://db:5432/line?options=a@b",
       "PostgreSQL database postgresql://db:5432/line?options=a@b"},
      {"mysql://kiv:secret@db/line", "database mysql://kiv@db/line"},
      // libpq's key=value form, its blanks and quotes as libpq reads them.
      {"host=db password=secret", "PostgreSQL database host=db "},
      {" dbname = line password = 'se cret' user=kiv",
       "PostgreSQL database dbname = line  user=kiv"},
      {"host=/run/kiv PassWord = 'secret'", "PostgreSQL database host=/run/kiv "},
      {"host=/run/kiv password='it\\'s hidden' user=kiv",
       "PostgreSQL database host=/run/kiv  user=kiv"},
      {"results=2.db", "SQLite database results=2.db"},
  };
  for (const auto& [location, shown] : cases) {
    EXPECT_EQ(TStore::Describe(location), shown) << location;
    // libpq's way: the URI quoted whole, and the password alone.
    const std::string scrubbed = TStore::Scrub("bad \"" + location + "\" (secret)", location);
    if (location.find("secret") != std::string::npos) {
      EXPECT_EQ(scrubbed.find("secret"), std::string::npos) << scrubbed;
    }
  }
}

// A location that is no file name is never opened as one: no file appears under its name, and
// the line that says why shows no password, not even where libpq's own reading quotes the URI.
TEST(StoreLocation, URIsThatAreNoFilesAreRefusedWithoutTheirPasswords) {
  test::TTempDir dir;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path);
  for (const std::string uri :
       {" postgresql://kiv:secret@127.0.0.1:1/line", "Postgres://kiv:secret@127.0.0.1:1/line",
        "postgresql://kiv:secret@[::1/results", "postgresql://kiv:secret@db:port/results",
        "postgresql://127.0.0.1:1/line?password=secret&password=secret", "mysql://kiv:secret@db/x",
        "postgresql://127.0.0.1:1/line?pass%77ord=secret&bad%zz=1",
        "host=127.0.0.1 port=1 dbname=line user=kiv password=secret",
        "host=127.0.0.1 port=1 dbname=line password='secret"}) {
    const auto line = TRecorder(uri).Record(test::SampleTest("A", T0));
    ASSERT_TRUE(line) << uri;
    EXPECT_EQ(line->find("secret"), std::string::npos) << *line;
    EXPECT_EQ(line->find("SQLite"), std::string::npos) << *line;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path));
  std::filesystem::current_path(cwd);
  // libpq's own words stay, without the URI it quotes.
  EXPECT_EQ(TRecorder("postgresql://kiv:secret@[::1/results").Record(test::SampleTest("A", T0)),
            "Run not recorded in PostgreSQL database postgresql://kiv@[::1/results: the URI cannot "
            "be read: end of string reached when looking for matching \"]\" in IPv6 host address "
            "in URI");
}

// The program's own folder is made, private to the user, when the store is to be created there,
// as ~/.config/Kiv_Tool_/ must be on an account where the window never saved its settings (any
// other missing folder stays an error: SqliteFaults); a symbolic link
// to nothing is refused with the reason, and nothing is created where it points.
TEST(StoreLocation, AMissingFolderIsMadeAndALinkToNothingRefused) {
  test::TTempDir dir;
  const std::string fresh = dir / "config/Kiv_Tool_/Kiv-Results.db";
  EXPECT_EQ(
      TRecorder(fresh, {.OwnFolder = dir / "config/Kiv_Tool_"}).Record(test::SampleTest("A", T0)),
      std::nullopt);
  EXPECT_EQ(TStore::Open(fresh)->Query({}, TDetail::Runs).size(), 1u);
  EXPECT_EQ(std::filesystem::status(dir / "config/Kiv_Tool_").permissions(),
            std::filesystem::perms::owner_all);

  const std::string link = dir / "link.db", target = dir / "elsewhere/gone.db";
  std::filesystem::create_symlink(target, link);
  const auto line = TRecorder(link).Record(test::SampleTest("A", T0));
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "Run not recorded in SQLite database " + link + ": it is a symbolic link to " +
                       target + ", which does not exist");
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

TEST(PostgresFaults, ServerDownOrLoginRefusedIsOneLine) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"postgresql://kiv@127.0.0.1:1/line", "Connection refused"}};
  if (const char* uri = test::PgUri()) {
    std::string refused = uri;
    refused.replace(refused.find("://kiv@"), 7, "://nosuchrole@");
    cases.push_back({refused, "role \"nosuchrole\" does not exist"});
  }
  for (const auto& [uri, reason] : cases) {
    TRecorder recorder(uri);
    const auto line = recorder.Record(test::SampleTest("A", T0));
    ASSERT_TRUE(line) << uri;
    EXPECT_EQ(line->rfind("Run not recorded in PostgreSQL database ", 0), 0u) << *line;
    EXPECT_NE(line->find(reason), std::string::npos) << *line;
    EXPECT_EQ(line->find('\n'), std::string::npos) << *line;
  }
}

}  // namespace
