// kivprog with a PostgreSQL store behind its spool, as a line uses it: the faults a store can
// have, each with the run's verdict, exit status and the one line that says why; lanes against a
// stalled server; an interrupt; sync and --pending.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "ChildProgram.h"
#include "RawSql.h"
#include "SampleOutcomes.h"
#include "Shell.h"
#include "SilentServer.h"
#include "Spool.h"
#include "Store.h"
#include "TempDir.h"

using namespace kiv;
using namespace kiv::results;

namespace {

using TResult = test::TShellResult;
using test::ShellQuoted;

// A copy of kivprog of its own, so its settings file and spool are the test's.
struct TStation {
  TStation() { std::filesystem::copy_file(KIV_PROG, Exe()); }
  std::string Exe() const { return Dir / "kivprog"; }
  std::string Spool() const { return Dir / "Kiv-Spool.db"; }

  // prefix: shell words before the program (a limit, a trap).
  TResult Run(const std::vector<std::string>& args, const std::string& prefix = "") const {
    std::string command = prefix + ShellQuoted(Exe());
    for (const std::string& a : args)
      command += " " + ShellQuoted(a);
    return test::RunShell(command, Dir / "out", Dir / "err");
  }

  std::vector<std::string> Pending() const {
    if (!std::filesystem::exists(Spool())) return {};
    return test::RawSql(Spool(), {"SELECT run_uuid FROM runs ORDER BY id"});
  }

  test::TTempDir Dir;
  std::unique_ptr<test::TSilentServer> Server;
};

// The shortest real run: an update of a programmer that is up to date.
const std::vector<std::string> UpToDate = {"update", "--simulate=fwversion=47", "--json", "-"};

std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::size_t Lines(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

// Another writer holding the spool's write lock.
struct TSpoolLock {
  explicit TSpoolLock(const std::string& db) {
    TStore::Open(db, {.Kind = TStoreKind::Spool});
    sqlite3_open(db.c_str(), &Db);
    sqlite3_exec(Db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  }
  ~TSpoolLock() {
    sqlite3_exec(Db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(Db);
  }
  sqlite3* Db = nullptr;
};

TEST(SpoolFaults, VerdictExitStatusAndTheReasonOnce) {
  struct TFault {
    const char* Name;
    // Returns the store's URI, made ready in the station's folder; empty: skip (no server).
    std::function<std::string(TStation&, std::unique_ptr<TSpoolLock>&)> Prepare;
    bool Require;
    int Exit;
    std::optional<bool> Recorded;  // nullopt: no report at all (the run never started)
    std::string Reason;            // in the one line said on standard error
    std::string Prefix = "";       // shell words before the program
  };
  const auto down = [](TStation& s, auto&) {
    return "postgresql://kiv@/kivtest?host=" + (s.Dir / "no-server");
  };
  const std::vector<TFault> faults = {
      {"server down at start", down, true, 0, true, "Runs kept in the spool "},
      {"login refused",
       [](TStation&, auto&) -> std::string {
         if (!test::PgUri()) return "";
         std::string uri = test::PgUri();
         return uri.replace(uri.find("kiv@"), 4, "nobody@");
       },
       true, 0, true, "\"nobody\""},
      {"server stalled",
       [](TStation& s, auto&) {
         s.Server = std::make_unique<test::TSilentServer>(s.Dir.Path / "stalled");
         return s.Server->Uri();
       },
       true, 0, true, ""},
      {"spool unwritable",
       [&](TStation& s, auto& l) {
         std::filesystem::create_directory(s.Spool());
         return down(s, l);
       },
       true, 64, std::nullopt,
       "kivprog: the spool SQLite database " + std::string("@") + " cannot be used"},
      // The forwarder would empty a store of results it took for the spool.
      {"spool is a link to a store of results",
       [&](TStation& s, auto& l) {
         TStore::Open(s.Dir / "Kiv-Results.db");
         std::filesystem::create_symlink(s.Dir / "Kiv-Results.db", s.Spool());
         return down(s, l);
       },
       true, 64, std::nullopt,
       "kivprog: the spool SQLite database " + std::string("@") +
           " cannot be used: it is a symbolic link"},
      {"spool is a store of results",
       [&](TStation& s, auto& l) {
         TStore::Open(s.Spool());
         return down(s, l);
       },
       true, 64, std::nullopt,
       "kivprog: the spool SQLite database " + std::string("@") +
           " cannot be used: it is a store of results, not a spool"},
      // The file size limit stands for a full disk; the signal it raises is ignored, as a full
      // disk raises none.
      {"spool on a full disk", down, true, 64, std::nullopt,
       "kivprog: the spool SQLite database " + std::string("@") +
           " cannot be used: database or disk is full (File too large)",
       "trap '' XFSZ; ulimit -f 16; "},
      {"URI that cannot be read",
       [](TStation&, auto&) { return std::string("postgresql://kiv:secret@[::1/results"); }, false,
       64, std::nullopt, "kivprog: the store's PostgreSQL URI cannot be read"},
      {"spool refuses and server down, recording required",
       [&](TStation& s, auto& lock) {
         lock = std::make_unique<TSpoolLock>(s.Spool());
         return down(s, lock);
       },
       true, 4, false, "database is locked; Run not recorded in PostgreSQL database"},
      {"spool refuses and server down, recording not required",
       [&](TStation& s, auto& lock) {
         lock = std::make_unique<TSpoolLock>(s.Spool());
         return down(s, lock);
       },
       false, 0, std::nullopt, "database is locked; Run not recorded in PostgreSQL database"},
  };
  for (const TFault& f : faults) {
    SCOPED_TRACE(f.Name);
    TStation station;
    std::unique_ptr<TSpoolLock> lock;
    const std::string uri = f.Prepare(station, lock);
    if (uri.empty()) continue;
    std::vector<std::string> args = With(UpToDate, {"--db", uri});
    if (f.Require) args.push_back("--require-record");
    const TResult r = station.Run(args, f.Prefix);
    EXPECT_EQ(r.Exit, f.Exit) << r.Err;
    std::string reason = f.Reason;
    if (auto at = reason.find('@'); at != std::string::npos) reason.replace(at, 1, station.Spool());
    if (!reason.empty()) {
      EXPECT_EQ(Lines(r.Err, reason), 1u) << r.Err;
    }
    EXPECT_EQ(r.Err.find("secret"), std::string::npos) << r.Err;
    if (f.Exit == 64) {
      EXPECT_EQ(r.Out, "");  // nothing ran
      continue;
    }
    // The verdict is the run's own whatever became of its record.
    const auto report = nlohmann::json::parse(r.Out);
    EXPECT_EQ(report["verdict"], "up-to-date");
    EXPECT_EQ(report.contains("recorded"), f.Require);
    if (f.Require) {
      EXPECT_EQ(report["recorded"], *f.Recorded) << r.Out;
    }
    if (f.Recorded == true) {
      EXPECT_EQ(station.Pending(), std::vector<std::string>{report["runId"].get<std::string>()});
    }
  }
}

TEST(SpoolFaults, LanesAgainstAStalledServerDoNotWaitForItInTurn) {
  TStation station;
  const test::TSilentServer server(station.Dir.Path / "stalled");
  std::vector<std::string> args = {"update", "--db", server.Uri()};
  for (int i = 0; i < 8; ++i)
    args.push_back("--simulate=fwversion=47");
  const auto start = std::chrono::steady_clock::now();
  const TResult r = station.Run(args);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(station.Pending().size(), 8u);
  // One after another each would wait out a connection to the server (2 s): 16 s.
  EXPECT_LT(took, std::chrono::seconds(8));
}

// A short command against a server whose runs table another session holds locked: the run is kept
// in the spool, the end does not wait for the server's statement time-out (5 s), and how many
// runs wait is said.
TEST(SpoolFaults, ALockedTableCostsTheEndNothing) {
  if (!test::PgUri()) GTEST_SKIP() << "no PostgreSQL server: set KIV_TEST_PG_URI";
  TStation station;
  const std::string schema = "locked" + std::to_string(::getpid());
  const std::string central = test::FreshSchema(schema);
  TStore::Open(central);
  PGconn* holder = PQconnectdb(central.c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  PQclear(PQexec(holder, "BEGIN"));
  PQclear(PQexec(holder, "LOCK TABLE runs IN ACCESS EXCLUSIVE MODE"));
  const auto start = std::chrono::steady_clock::now();
  const TResult r = station.Run({"test", "--simulate", "--db", central, "--json", "-"});
  const auto took = std::chrono::steady_clock::now() - start;
  PQclear(PQexec(holder, "ROLLBACK"));
  PQfinish(holder);
  EXPECT_EQ(r.Exit, 0) << r.Err;
  const auto report = nlohmann::json::parse(r.Out);
  EXPECT_EQ(station.Pending(), std::vector<std::string>{report["runId"].get<std::string>()});
  // Generous for a loaded machine (sanitizers included); the old end waited 3 s for the
  // forwarder, and the server's own time-out is 5 s.
  EXPECT_LT(took - std::chrono::milliseconds(report["durationMs"].get<std::int64_t>()),
            std::chrono::milliseconds(2500));
  EXPECT_EQ(Lines(r.Err, "1 run waits in the spool " + station.Spool() + " for "), 1u) << r.Err;
  test::RawSql(test::PgUri(), {"DROP SCHEMA " + schema + " CASCADE"});
}

TEST(SpoolFaults, AnInterruptIsHonouredAtOnceWhateverTheServerDoes) {
  TStation station;
  const test::TSilentServer server(station.Dir.Path / "stalled");
  test::TChildProgram child(station.Exe(), station.Dir.Path.string(),
                            {"test", "--simulate", "--db", server.Uri()});
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto start = std::chrono::steady_clock::now();
  child.Signal(SIGINT);
  EXPECT_EQ(child.Wait(), 130) << child.Err();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << child.Err();
  EXPECT_EQ(station.Pending().size(), 1u);
}

// Each run goes only to the store it was meant for: one recorded for A while A was away waits for
// A, whatever store `sync` is given; a run of the spool's older form goes to the first store.
TEST(SpoolSync, EachRunGoesOnlyToTheStoreItWasMeantFor) {
  const std::string pg = test::PgUri() ? test::PgUri() : "";
  const auto host = pg.find("?host=");
  if (host == std::string::npos || pg.find('&') != std::string::npos)
    GTEST_SKIP() << "needs the test server on a local socket (KIV_TEST_PG_URI)";
  TStation station;
  const std::string link = station.Dir / "server";
  const std::string sa = "synca" + std::to_string(::getpid()),
                    sb = "syncb" + std::to_string(::getpid());
  const std::string a = test::InSchema(pg.substr(0, host) + "?host=" + link, sa),
                    b = test::FreshSchema(sb);
  test::FreshSchema(sa);

  const TResult run = station.Run(With(UpToDate, {"--db", a}));
  ASSERT_EQ(run.Exit, 0) << run.Err;
  const std::string id = nlohmann::json::parse(run.Out)["runId"];

  const TResult pending = station.Run({"history", "--pending"});
  EXPECT_EQ(pending.Exit, 0) << pending.Err;
  EXPECT_NE(pending.Out.find("WAITS FOR"), std::string::npos) << pending.Out;
  EXPECT_NE(pending.Out.find(id + "  " + TStore::Destination(a)), std::string::npos) << pending.Out;
  const TResult json = station.Run({"history", "--pending", "--format", "json"});
  EXPECT_EQ(nlohmann::json::parse(json.Out)["runId"], id);

  const TResult away = station.Run({"sync", "--db", a});
  EXPECT_EQ(away.Exit, 2);
  EXPECT_EQ(away.Out.rfind("0 runs forwarded to PostgreSQL database postgresql://kiv@/", 0), 0u);
  EXPECT_NE(away.Out.find(", 1 waiting\n"), std::string::npos) << away.Out;

  // Another store takes none of them, and hears which store they wait for.
  const TResult other = station.Run({"sync", "--db", b});
  EXPECT_EQ(other.Exit, 2);
  EXPECT_EQ(other.Out, "0 runs forwarded to " + TStore::Describe(b) + ", 0 waiting\n");
  EXPECT_EQ(other.Err,
            "kivprog: " + ElsewhereLine(station.Spool(), TStore::Destination(a), 1) + "\n");
  EXPECT_EQ(test::RawSql(pg, {"SELECT count(*) FROM information_schema.tables WHERE "
                              "table_schema = '" +
                              sb + "'"}),
            std::vector<std::string>{"0"});

  std::filesystem::create_directory_symlink(pg.substr(host + 6), link);
  for (int i = 0; i < 2; ++i) {
    const TResult synced = station.Run({"sync", "--db", a});
    EXPECT_EQ(synced.Exit, 0) << synced.Err;
    EXPECT_EQ(synced.Out.substr(0, 6), i == 0 ? "1 run " : "0 runs") << synced.Out;
  }
  EXPECT_EQ(test::RawSql(a, {"SELECT run_uuid FROM runs"}), std::vector<std::string>{id});
  EXPECT_EQ(station.Run({"history", "--pending"}).Out.find(id), std::string::npos);

  // A run of a spool of the older form, which knew no destinations: the first store takes it,
  // and says so once.
  TStore::Open(station.Spool(), {.Kind = TStoreKind::Spool})
      ->Write(MakeRecord(test::SampleTest("KP-old", 1765843200000)));
  const TResult claimed = station.Run({"sync", "--db", b});
  EXPECT_EQ(claimed.Exit, 0) << claimed.Err;
  EXPECT_EQ(claimed.Out.substr(0, 6), "1 run ") << claimed.Out;
  EXPECT_EQ(claimed.Err, "kivprog: " + ClaimedLine(station.Spool(), b, 1) + "\n");
  EXPECT_EQ(station.Run({"sync", "--db", b}).Err, "");
  EXPECT_EQ(test::RawSql(b, {"SELECT serial FROM runs"}), std::vector<std::string>{"KP-old"});

  // A run the store holds already (a forwarder cut short after the central commit): taken out,
  // not counted as this call's, and said once.
  TRunRecord again = MakeRecord(test::SampleTest("KP-old", 1765843200000));
  again.RunId = test::RawSql(b, {"SELECT run_uuid FROM runs"}).at(0);
  again.Destination = TStore::Destination(b);
  TStore::Open(station.Spool(), {.Kind = TStoreKind::Spool})->Write(again);
  const TResult repeated = station.Run({"sync", "--db", b});
  EXPECT_EQ(repeated.Exit, 0) << repeated.Err;
  EXPECT_EQ(repeated.Out, "0 runs forwarded to " + TStore::Describe(b) + ", 0 waiting\n");
  EXPECT_EQ(Lines(repeated.Err, "1 run was in " + TStore::Describe(b) + " already"), 1u)
      << repeated.Err;
  EXPECT_EQ(station.Pending(), std::vector<std::string>{});

  // Another run under an id the store holds: the store keeps its own, and the spool's is said
  // once, by its id, never counted as forwarded nor dropped in silence.
  TRunRecord rival = MakeRecord(test::SampleTest("KP-rival", 1765843300000));
  rival.RunId = again.RunId;
  rival.Destination = TStore::Destination(b);
  TStore::Open(station.Spool(), {.Kind = TStoreKind::Spool})->Write(rival);
  const TResult conflict = station.Run({"sync", "--db", b});
  EXPECT_EQ(conflict.Out, "0 runs forwarded to " + TStore::Describe(b) + ", 0 waiting\n");
  EXPECT_EQ(conflict.Err, "kivprog: " + ConflictLine(b, rival.RunId) + "\n");
  EXPECT_EQ(test::RawSql(b, {"SELECT serial FROM runs"}), std::vector<std::string>{"KP-old"});
  test::RawSql(pg, {"DROP SCHEMA " + sa + " CASCADE", "DROP SCHEMA " + sb + " CASCADE"});
}

// Refused before anything is read or sent, as the run commands refuse them.
TEST(SpoolSync, AnUnreadableURIOrASpoolThatIsNoSpoolIsBadUsage) {
  const struct {
    const char* Name;
    std::function<void(TStation&)> Prepare;
    std::string Uri, Reason;
  } cases[] = {
      {"URI that cannot be read", [](TStation&) {}, "postgresql://kiv:secret@[::1/results",
       "the store's PostgreSQL URI cannot be read (not shown: it may hold a password)"},
      {"spool is a store of results", [](TStation& s) { TStore::Open(s.Spool()); },
       "postgresql://kiv@/kivtest?host=/nowhere", "it is a store of results, not a spool"},
      {"spool is a link",
       [](TStation& s) {
         TStore::Open(s.Dir / "Kiv-Results.db");
         std::filesystem::create_symlink(s.Dir / "Kiv-Results.db", s.Spool());
       },
       "postgresql://kiv@/kivtest?host=/nowhere", "it is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TStation station;
    c.Prepare(station);
    const TResult r = station.Run({"sync", "--db", c.Uri});
    EXPECT_EQ(r.Exit, 64);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(Lines(r.Err, c.Reason), 1u) << r.Err;
    EXPECT_EQ(r.Err.find("secret"), std::string::npos) << r.Err;
  }
}

}  // namespace
