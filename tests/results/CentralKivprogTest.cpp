// kivprog audit and kivprog fleet against the private server: what they list, how verify ends
// on a chain that holds and on one a superuser broke, and the stations' states by their beats.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <sstream>

#include "Bundle.h"
#include "Central.h"
#include "FleetRig.h"
#include "Limits.h"
#include "MetricsText.h"
#include "Minisign.h"
#include "RawSql.h"
#include "Record.h"
#include "RemoteServer.h"
#include "SampleOutcomes.h"
#include "Shell.h"
#include "SimProcess.h"
#include "Store.h"
#include "TempDir.h"

using namespace kiv;
using namespace kiv::results;
using kiv::test::RawSql;

namespace {

// Runs the built program through a shell with HOME set to the test's directory and XDG_CONFIG_HOME
// set empty, so settings looked up through either do not come from the account that runs the
// tests. The result carries the exit code and both streams.
test::TShellResult Kivprog(const test::TTempDir& dir, const std::vector<std::string>& args) {
  std::string command =
      std::string("HOME=") + test::ShellQuoted(dir.Path.string()) + " XDG_CONFIG_HOME= " + KIV_PROG;
  // Each argument is quoted by itself: a bare & in a connection URI would end the command there,
  // and an empty or spaced value would not arrive as one argument.
  for (const std::string& a : args)
    command += " " + test::ShellQuoted(a);
  return test::RunShell(command, dir / "out", dir / "err");
}

// Parses one JSON value per line. Empty text gives an empty vector, and a last newline adds no
// entry. A blank or malformed line makes parse throw, which fails the test that called it.
std::vector<nlohmann::json> Lines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(nlohmann::json::parse(line));
  return out;
}

// Gives each test a schema and a directory of its own, so rows and sequence numbers start afresh
// and a test can count on its first audit row being number 1.
class CentralKivprog : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp here, so Schema stays empty; TearDown relies on that.
    if (!test::PgUri()) GTEST_SKIP() << "no PostgreSQL server: set KIV_TEST_PG_URI";
    // The process id keeps test programs that run side by side apart, the counter the tests within
    // one. The second test of process 4711 gets k4711_2; the leading letter lets the name stand
    // unquoted in SQL.
    Schema = "k" + std::to_string(::getpid()) + "_" + std::to_string(++Made);
    Location = test::FreshSchema(Schema);
  }
  void TearDown() override {
    // TearDown runs after a skipped SetUp too, and then there is neither a server nor a schema to
    // drop. CASCADE takes the tables along with the schema.
    if (!Schema.empty()) RawSql(test::PgUri(), {"DROP SCHEMA IF EXISTS " + Schema + " CASCADE"});
  }
  test::TTempDir Dir;
  std::string Schema, Location;
  // Static because GoogleTest builds a new fixture object for each test; a plain member would give
  // them all the same number.
  static inline int Made = 0;
};

TEST_F(CentralKivprog, AuditListsByItsFiltersAndVerifyNamesTheFirstBrokenLink) {
  auto central = TCentral::Open(Location);
  // The order of this list fixes the sequence numbers the cases below expect: published is 1,
  // applied on st-1 is 2, refused on st-2 is 3 and applied on st-2 is 4.
  for (const auto& [kind, station] :
       {std::pair{TAuditKind::Published, ""}, std::pair{TAuditKind::Applied, "st-1"},
        std::pair{TAuditKind::Refused, "st-2"}, std::pair{TAuditKind::Applied, "st-2"}})
    central->Append({.Kind = kind,
                     .Station = station,
                     .Group = "line-3",
                     .Bundle = "kp",
                     .Version = 3,
                     .Detail = kind == TAuditKind::Refused ? "older" : ""});

  struct TCase {
    std::vector<std::string> Filter;
    std::vector<std::int64_t> Seqs;
  };
  // Filters combine, and a limit keeps the newest matches: applied rows are 2 and 4, so a limit of
  // 1 leaves 4, not 2. A filter that matches nothing is still a success with no lines, not an
  // error.
  const TCase cases[] = {
      {{}, {1, 2, 3, 4}},
      {{"--station", "st-2"}, {3, 4}},
      {{"--kind", "applied"}, {2, 4}},
      {{"--kind", "applied", "--limit", "1"}, {4}},
      {{"--group", "line-9"}, {}},
      {{"--since", "2000-01-01", "--until", "2000-01-02"}, {}},
  };
  for (const TCase& c : cases) {
    std::vector<std::string> args = {"audit", "--db", Location, "--format", "json"};
    args.insert(args.end(), c.Filter.begin(), c.Filter.end());
    const auto r = Kivprog(Dir, args);
    ASSERT_EQ(r.Exit, 0) << r.Err;
    std::vector<std::int64_t> seqs;
    for (const auto& j : Lines(r.Out))
      seqs.push_back(j["seq"].get<std::int64_t>());
    EXPECT_EQ(seqs, c.Seqs) << r.Out;
  }
  const auto table = Kivprog(Dir, {"audit", "--db", Location});
  EXPECT_EQ(table.Exit, 0);
  EXPECT_NE(table.Out.find("refused"), std::string::npos);
  // The user and the kind of connection as the server saw them, so this expects the private server
  // to be reached as kiv over its Unix socket.
  EXPECT_NE(table.Out.find("kiv@local socket"), std::string::npos) << table.Out;
  EXPECT_NE(table.Out.find("rows 4"), std::string::npos);

  const auto holds = Kivprog(Dir, {"audit", "verify", "--db", Location});
  EXPECT_EQ(holds.Exit, 0) << holds.Err;
  EXPECT_NE(holds.Out.find("holds: 4 rows"), std::string::npos) << holds.Out;

  // The replica role keeps ordinary triggers from firing, so the update gets past the ones that
  // refuse changes. SET lasts for one session, so both statements go in one call. Row 3 is the one
  // with a detail ("older"); blanking the detail of another row would change nothing, and the
  // chain would still hold.
  RawSql(Location, {"SET session_replication_role = replica",
                    "UPDATE kiv_audit SET detail = '' WHERE seq = 3"});
  // A broken chain ends with 1, apart from the 2 of a store that cannot be read and the 64 of bad
  // usage, so a script can tell tampering from a server that is away.
  const auto broken = Kivprog(Dir, {"audit", "verify", "--db", Location});
  EXPECT_EQ(broken.Exit, 1);
  EXPECT_NE(broken.Err.find("broken at row 3: its contents do not give its hash"),
            std::string::npos)
      << broken.Err;
  // Verification counts up to the break: rows 1 and 2 hold, and row 4 is not counted although
  // nobody touched it.
  EXPECT_NE(broken.Err.find("2 rows before it hold"), std::string::npos) << broken.Err;
}

// States are judged by age, so the test shifts the stored times back instead of waiting. All three
// stations beat with the same values, which lets the later checks read them from whichever line
// comes first.
TEST_F(CentralKivprog, FleetTellsAliveStaleAndGoneByTheNewestBeat) {
  auto central = TCentral::Open(Location);
  for (const char* station : {"st-alive", "st-stale", "st-gone"})
    central->Beat({.Station = station,
                   .Host = "pc",
                   .Bundle = "kp",
                   .BundleVersion = 2,
                   .Group = "line-3",
                   .Plugged = 2,
                   .Busy = 1,
                   .Backlog = 5,
                   .LastVerdict = "passed",
                   .LastRunMs = 1765843200000});
  // Beats aged by the server's own clock; the stale station beat once long ago and once lately.
  RawSql(Location,
         {"UPDATE kiv_heartbeats SET at_ms = at_ms - 45000 WHERE station = 'st-stale'",
          "INSERT INTO kiv_heartbeats (station, at_ms) SELECT 'st-stale', at_ms - 3600000 FROM "
          "kiv_heartbeats WHERE station = 'st-stale'",
          "UPDATE kiv_heartbeats SET at_ms = at_ms - 700000 WHERE station = 'st-gone'"});
  // By now the newest beat of st-stale is 45 s old and its other one 3,645 s, since the insert
  // copies the time already shifted. Judged by the older beat it would be gone; judged by the
  // newest it is stale. The only beat of st-gone is 700 s old.
  const auto r = Kivprog(Dir, {"fleet", "--db", Location, "--format", "json"});
  ASSERT_EQ(r.Exit, 0) << r.Err;
  const auto lines = Lines(r.Out);
  // Four beats are stored but three lines are expected: a station is listed once however many
  // beats it has.
  ASSERT_EQ(lines.size(), 3u);
  std::map<std::string, std::string> states;
  for (const auto& j : lines)
    states[j["station"]] = j["state"];
  EXPECT_EQ(states, (std::map<std::string, std::string>{
                        {"st-alive", "alive"}, {"st-gone", "gone"}, {"st-stale", "stale"}}));
  EXPECT_EQ(lines[0]["spoolBacklog"], 5);
  EXPECT_EQ(lines[0]["bundleVersion"], 2);
  EXPECT_EQ(lines[0]["lanesBusy"], 1);

  const auto table = Kivprog(Dir, {"fleet", "--db", Location});
  EXPECT_EQ(table.Exit, 0);
  EXPECT_NE(table.Out.find("stations 3: alive 1, stale 1, gone 1"), std::string::npos) << table.Out;
}

// The beats are bounded by the engineer's prune: those older than a day go, but never a
// station's newest, however old (a station gone for a week still shows as gone).
TEST_F(CentralKivprog, PruneDeletesBeatsOlderThanADayButEachStationsNewest) {
  auto central = TCentral::Open(Location);
  for (const char* station : {"st-busy", "st-quiet", "st-away"})
    central->Beat({.Station = station, .Host = "pc"});
  // In milliseconds, like at_ms: 86,400,000.
  const std::int64_t day = 24 * 3600 * 1000;
  // The order of the statements matters. The first insert runs while st-busy has a single beat, so
  // the join with three ages adds exactly three rows. The last one copies st-away after it was
  // moved back a week, so its second beat is a week and one second old.
  RawSql(Location,
         {// st-busy: two beats of two and three days ago besides its newest, one of an hour ago.
          "INSERT INTO kiv_heartbeats (station, at_ms) SELECT station, at_ms - d FROM "
          "kiv_heartbeats, (VALUES (" +
              std::to_string(2 * day) + "), (" + std::to_string(3 * day) +
              "), (3600000)) AS ago(d) WHERE station = 'st-busy'",
          // st-quiet: its only beat is a week old; st-away: its newest too, with one older still.
          "UPDATE kiv_heartbeats SET at_ms = at_ms - " + std::to_string(7 * day) +
              " WHERE station IN ('st-quiet', 'st-away')",
          "INSERT INTO kiv_heartbeats (station, at_ms) SELECT station, at_ms - 1000 FROM "
          "kiv_heartbeats WHERE station = 'st-away'"});
  const auto r = Kivprog(Dir, {"fleet", "--db", Location, "--prune"});
  ASSERT_EQ(r.Exit, 0) << r.Err;
  // The three are the beats of st-busy from two and three days ago and the older one of st-away.
  // The week-old beats of st-quiet and st-away are past the limit too, but each is its station's
  // newest.
  EXPECT_EQ(r.Out, "deleted 3 beats older than a day; each station's newest kept\n");
  // Name and count are joined into one text, so a single string per row can be compared. st-busy
  // keeps two: its newest and the one of an hour ago.
  EXPECT_EQ(RawSql(Location, {"SELECT station || ':' || count(*) FROM kiv_heartbeats GROUP BY "
                              "station ORDER BY station"}),
            (std::vector<std::string>{"st-away:1", "st-busy:2", "st-quiet:1"}));
  // Pruning must not alter what the fleet shows: each state comes from the newest beat, which is
  // kept.
  std::map<std::string, std::string> states;
  for (const auto& j : Lines(Kivprog(Dir, {"fleet", "--db", Location, "--format", "json"}).Out))
    states[j["station"]] = j["state"];
  EXPECT_EQ(states, (std::map<std::string, std::string>{
                        {"st-away", "gone"}, {"st-busy", "alive"}, {"st-quiet", "gone"}}));
  // Nothing left to delete: said so, and nothing changes.
  EXPECT_EQ(Kivprog(Dir, {"fleet", "--db", Location, "--prune"}).Out,
            "deleted 0 beats older than a day; each station's newest kept\n");
}

// A station (a copy of kivprog of its own, so its settings and spool are the test's) beats at
// once as it starts, runs a programmer as ever, and ends at its interrupt at once; the spool
// keeps nothing of the beats.
TEST_F(CentralKivprog, AStationBeatsAsItStartsAndItsEndWaitsForNoBeat) {
  const std::string exe = Dir / "kivprog", ports = Dir / "ports", log = Dir / "station.txt";
  std::filesystem::copy_file(KIV_PROG, exe);
  // The watched directory has to be there, and empty, before the station starts: the first beat is
  // expected to report no programmer plugged.
  std::filesystem::create_directories(ports);
  const pid_t pid = test::Spawn(exe,
                                {"station", "--job", "update", "--watch", ports, "--db", Location,
                                 "--station-name", "st-beat"},
                                log, false);
  // Polls until done() is true or the bound has passed, then asks once more, so a condition met
  // during the last sleep still counts. After a success done() is therefore called twice in a row:
  // it must be repeatable and must stay true once it is.
  const auto within = [](std::chrono::milliseconds bound, auto done) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
  };
  auto central = TCentral::Open(Location);
  ASSERT_TRUE(within(std::chrono::milliseconds(5000), [&] { return !central->Fleet().empty(); }))
      << test::ReadText(log);
  // The fleet is read before the simulator is started, which is why Plugged and Backlog are still
  // 0 here.
  const TFleetStation s = central->Fleet().at(0);
  EXPECT_EQ(s.Beat.Station, "st-beat");
  EXPECT_EQ(s.State, TStationState::Alive);
  EXPECT_EQ(s.Beat.Host, HostName());
  EXPECT_EQ(s.Beat.ProgramVersion, ThisProgramVersion());
  EXPECT_EQ(s.Beat.Plugged, 0);
  EXPECT_EQ(s.Beat.Backlog, 0);
  EXPECT_GT(s.Beat.StartedMs, 0);
  {
    // The simulator lives in this block alone, and the wait for PASS is inside it: if the block
    // ended sooner, the programmer would vanish in the middle of its run.
    test::TSimProcess sim(
        KIV_SIM, {"--link", ports + "/usb-KIV_PROG_KP-8-if00", "fwversion=47,serial=KP-8"});
    ASSERT_TRUE(within(std::chrono::milliseconds(8000), [&] {
      return test::ReadText(log).find("PASS") != std::string::npos;
    })) << test::ReadText(log);
  }
  // The run goes on to the central store through the spool, the beats beside it.
  const auto central_runs = [&] {
    // to_regclass gives NULL for a table that does not exist, where a count on it would raise an
    // error. The fleet's tables may be there before the runs' table, so a missing one counts as no
    // runs yet.
    if (RawSql(Location, {"SELECT to_regclass('runs') IS NULL"}) == std::vector<std::string>{"t"})
      return std::vector<std::string>{"0"};
    return RawSql(Location, {"SELECT count(*) FROM runs WHERE station = 'st-beat'"});
  };
  // It leaves the spool only after the central commit: the end is asked for once it has, since an
  // end asked for between the two leaves the run in the spool for the next start to find.
  const std::string spooled = Dir / "Kiv-Spool.db";
  // No spool file at all counts as an empty spool. A failed read counts as not yet empty, so the
  // poll simply tries again.
  const auto nothing_spooled = [&] {
    try {
      return !std::filesystem::exists(spooled) ||
             RawSql(spooled, {"SELECT count(*) FROM runs"}) == std::vector<std::string>{"0"};
    } catch (const std::exception&) {
      return false;  // the station's writer held it that moment
    }
  };
  // Both conditions must be seen in the same pass. An empty spool alone would prove nothing, as it
  // is also empty before the run has been written to it.
  EXPECT_TRUE(within(std::chrono::milliseconds(8000), [&] {
    return central_runs() == std::vector<std::string>{"1"} && nothing_spooled();
  }));
  // The clock starts before the signal, so the bound below covers the whole shutdown. waitpid
  // itself has no bound: a station that never ended would hang the test here.
  const auto start = std::chrono::steady_clock::now();
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  // 130 is 128 plus 2, the number of SIGINT. WIFEXITED asks that the program handled the interrupt
  // and exited by itself; a process killed by the signal would fail this.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << test::ReadText(log);
  // The spool holds no beat and nothing waits in it.
  const std::string spool = Dir / "Kiv-Spool.db";
  // Read only after the station has been waited for, so its writer can no longer hold the file.
  // The first query looks for a table by name, because a count of beats would fail where no such
  // table exists.
  if (std::filesystem::exists(spool)) {
    EXPECT_EQ(RawSql(spool, {"SELECT count(*) FROM sqlite_master WHERE name LIKE '%heartbeat%'"}),
              std::vector<std::string>{"0"});
    EXPECT_EQ(RawSql(spool, {"SELECT count(*) FROM runs"}), std::vector<std::string>{"0"});
  }
}

// Each control done from the panel of kivprog station is in its log and on the record with the
// same words and where it came from; one refused for its token is in neither.
TEST_F(CentralKivprog, EveryPanelControlDoneIsInTheLogAndAudited) {
  const std::string exe = Dir / "kivprog", ports = Dir / "ports", log = Dir / "station.txt";
  std::filesystem::copy_file(KIV_PROG, exe);
  std::filesystem::create_directories(ports);
  // Written next to the copied program and before it starts. The temporary stream is closed at the
  // end of this statement, so the file is complete by the time the station is spawned.
  std::ofstream(Dir / "Kiv-Tool.ini") << "[STATION]\nPanelToken=t\n";
  const int port = test::FreePort();
  const std::string panel = "127.0.0.1:" + std::to_string(port);
  const pid_t pid = test::Spawn(exe,
                                {"station", "--watch", ports, "--db", Location, "--station-name",
                                 "st-panel", "--panel", panel},
                                log, false);
  const auto within = [](std::chrono::milliseconds bound, auto done) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return done();
  };
  auto central = TCentral::Open(Location);
  // Waits for the beat and for the panel, since either may be up first. The 12 characters compared
  // are exactly the protocol and the status code, whatever reason phrase follows.
  ASSERT_TRUE(within(std::chrono::milliseconds(8000), [&] {
    return !central->Fleet().empty() &&
           test::HttpExchange(port, "GET /metrics HTTP/1.0\r\n\r\n").substr(0, 12) ==
               "HTTP/1.1 200";
  })) << test::ReadText(log);
  const auto control = [&](const std::string& token, const std::string& body) {
    return test::PostControl(port, token, body);
  };
  // The refused control goes first, ahead of the two that are taken, so a trace of it would be in
  // the log or the audit by the time those two are checked.
  EXPECT_EQ(control("wrong", R"({"action":"operator","value":"Mallory"})"), "HTTP/1.1 403");
  EXPECT_EQ(control("t", R"({"action":"operator","value":"Ann Smith"})"), "HTTP/1.1 200");
  EXPECT_EQ(control("t", R"({"action":"stop"})"), "HTTP/1.1 200");
  const std::vector<std::string> done = {"panel: operator set to 'Ann Smith' (from 127.0.0.1)",
                                         "panel: watching stopped (from 127.0.0.1)"};
  const auto audited = [&] { return test::AuditedControls(Location, "st-panel"); };
  // Waits for at least as many rows as expected, not for exactly that many: a surplus row ends the
  // wait too, and the comparison below then shows it.
  EXPECT_TRUE(within(std::chrono::milliseconds(15000), [&] {
    return audited().size() >= done.size();
  })) << test::ReadText(log);
  EXPECT_EQ(audited(), done);
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << test::ReadText(log);
  // Read once the station has ended, so the log is complete. The search includes the program's
  // prefix and the newline, which ties the words in the log to the audited text up to the end of
  // the line.
  const std::string said = test::ReadText(log);
  for (const std::string& line : done)
    EXPECT_NE(said.find("kivprog: " + line + "\n"), std::string::npos) << said;
  EXPECT_EQ(said.find("Mallory"), std::string::npos) << said;
  // These rows were appended by the station's process and are verified over the test's own
  // connection.
  EXPECT_TRUE(central->VerifyAudit().Holds());
}

// A signed bundle published to a canary, promoted to the group, shown per group; what the store
// or the file cannot take is refused.
TEST_F(CentralKivprog, PublishToACanaryPromoteAndStatus) {
  using namespace kiv::fleet;
  // The result is either a pair of keys or an error, told apart by index; the secret key is the
  // second of the pair.
  auto pair = NewKeyPair();
  ASSERT_EQ(pair.index(), 0u);
  const TSecretKey key = std::get<0>(pair).second;
  TBundle bundle;
  bundle.Name = "kp-line3";
  bundle.Version = 7;
  bundle.CreatedMs = 1798707060000;
  bundle.Limits = LimitsText(BuiltInLimits());
  const TBundleFile made = MakeBundleFile(bundle);
  const std::string signedFile = Dir / "kp-7.kivb", unsignedFile = Dir / "kp-unsigned.kivb";
  {
    // A signed bundle is the payload with the signature's text straight after it; the unsigned
    // file is the same payload alone, so the signature is all that differs. Each temporary stream
    // is closed at its semicolon, before the program reads the file.
    std::ofstream(signedFile, std::ios::binary)
        << made.Payload
        << SignatureText(std::get<TSignature>(Sign(made.Payload, key, "kiv-bundle", "test")));
    std::ofstream(unsignedFile, std::ios::binary) << made.Payload;
  }
  // The stations say what they run before anything is published; the status below compares that
  // with what was released to them. st-2 names no bundle.
  TCentral::Open(Location)->Beat(
      {.Station = "st-1", .Bundle = "kp-line3", .BundleVersion = 7, .Group = "line-3"});
  TCentral::Open(Location)->Beat({.Station = "st-2", .Group = "line-3"});
  struct TCase {
    std::vector<std::string> Args;
    int Exit;
    const char* Says;
  };
  // The cases share one store and run in order. The first puts version 7 into the group, so the
  // second is refused although only the canary was given it, and the last can promote it. Exit 2
  // is a refusal by the store, 64 a command line or file that cannot be used: version 9 gives 2,
  // the word seven gives 64.
  const TCase cases[] = {
      {{"bundle", "publish", "--group", "line-3", "--canary", "st-1", signedFile},
       0,
       "published kp-line3 version 7 ("},
      {{"bundle", "publish", "--group", "line-3", signedFile}, 2, "is published for the group"},
      {{"bundle", "publish", "--group", "line-3", unsignedFile}, 64, "is not signed"},
      {{"bundle", "publish", "--group", "line-3", Dir / "none.kivb"}, 64, "none.kivb"},
      {{"bundle", "publish", signedFile}, 64, "needs --group"},
      {{"bundle", "promote", "--group", "line-3", "9"}, 2, "has no version 9"},
      {{"bundle", "promote", "--group", "line-3", "seven"}, 64, "one VERSION"},
      {{"bundle", "promote", "--group", "line-3", "7"}, 0, "promoted kp-line3 version 7"},
  };
  for (const TCase& c : cases) {
    std::vector<std::string> args = c.Args;
    // The option goes in after the two command words, so every case must begin with both: bundle
    // publish --group becomes bundle publish --db LOCATION --group.
    args.insert(args.begin() + 2, {"--db", Location});
    const auto r = Kivprog(Dir, args);
    EXPECT_EQ(r.Exit, c.Exit) << c.Args[1] << " " << c.Args.back() << "\n" << r.Err;
    // Both streams are searched together, because a success speaks on one and a refusal on the
    // other.
    EXPECT_NE((r.Out + r.Err).find(c.Says), std::string::npos) << r.Out << r.Err;
  }
  const auto status = Kivprog(Dir, {"bundle", "status", "--db", Location});
  ASSERT_EQ(status.Exit, 0) << status.Err;
  for (const std::string& part : std::vector<std::string>{
           "group line-3", "canary st-1", made.Sha256.substr(0, 12), " all ", "st-1", "st-2"})
    EXPECT_NE(status.Out.find(part), std::string::npos) << part << "\n" << status.Out;
  // st-1 runs what was released to it; st-2 runs nothing yet.
  std::istringstream lines(status.Out);
  for (std::string line; std::getline(lines, line);) {
    // Only lines that begin with the indented name are a station's own; the release line that
    // mentions canary st-1 does not match.
    if (line.find("  st-1") == 0) {
      EXPECT_NE(line.find("yes"), std::string::npos) << line;
    }
    if (line.find("  st-2") == 0) {
      EXPECT_NE(line.find(" no"), std::string::npos) << line;
    }
  }
  // Of the eight commands only the two that succeeded leave audit rows. A promotion is for the
  // whole group and has no station, hence the trailing space.
  std::vector<std::string> kinds;
  for (const TAuditRow& r : TCentral::Open(Location)->Audit({}))
    kinds.push_back(r.Kind + " " + r.Station);
  EXPECT_EQ(kinds, (std::vector<std::string>{"published st-1", "promoted "}));
}

// The report of a central store names its stations and what they run; a store without the
// fleet's tables, or a SQLite one, has no such section.
TEST_F(CentralKivprog, TheReportOfACentralStoreHasItsStations) {
  // Opening the store this way makes the results' tables but not the fleet's, which gives the
  // first report a store without beats. The first beat below adds them.
  TStore::Open(Location)->Put(MakeRecord(test::SampleTest("KP-1", 1765843200000)));
  const auto report = [&](const std::string& name) {
    const auto r = Kivprog(Dir, {"report", "--html", Dir / name, "--db", Location});
    EXPECT_EQ(r.Exit, 0) << r.Err;
    return test::ReadText(Dir / name);
  };
  EXPECT_EQ(report("before.html").find("<h2>Stations</h2>"), std::string::npos);
  // The angle brackets in the name check that station texts are escaped in the HTML.
  TCentral::Open(Location)->Beat({.Station = "st-<1>",
                                  .Bundle = "kp-line3",
                                  .BundleVersion = 7,
                                  .Group = "line-3",
                                  .LastVerdict = "passed",
                                  .LastRunMs = 1765843200000});
  const std::string html = report("after.html");
  const auto at = html.find("<h2>Stations</h2>");
  ASSERT_NE(at, std::string::npos);
  // Cut down to this one section, so a match elsewhere in the page cannot satisfy the checks. The
  // assertion above comes first because substr throws when its start is npos.
  const std::string section = html.substr(at, html.find("</section>", at) - at);
  // The run's time, 1765843200000 ms, is midnight UTC on 16 December 2025. The 7 is sought between
  // tag brackets, since a bare 7 could be part of another value.
  for (const char* part :
       {"st-&lt;1&gt;", "alive", "line-3", "kp-line3", ">7<", "passed", "2025-12-16 00:00:00"})
    EXPECT_NE(section.find(part), std::string::npos) << part << "\n" << section;
}

TEST_F(CentralKivprog, AStoreThatIsNoServerIsBadUsageAndAServerAwayIsAFailure) {
  struct TCase {
    std::vector<std::string> Args;
    int Exit;
    const char* Says;
  };
  // libpq takes a host that begins with a slash as the directory of a Unix socket. This directory
  // does not exist, so connecting fails at once, with no network or timeout involved.
  const std::string away = "postgresql://kiv@/kivtest?host=" + (Dir / "none");
  // Two kinds of failure are kept apart. 64 means the command line is at fault, as with a SQLite
  // file where a server is needed or a word that is no date; 2 means the command was fine but the
  // server did not answer.
  const TCase cases[] = {
      {{"audit", "--db", (Dir / "results.db")}, 64, "is one station's"},
      {{"fleet", "--db", (Dir / "results.db")}, 64, "is one station's"},
      {{"audit", "verify", "--db", away}, 2, "cannot be read"},
      {{"fleet", "--db", away}, 2, "cannot be read"},
      {{"audit", "check", "--db", Location}, 64, "one word, verify"},
      {{"audit", "verify", "--limit", "3", "--db", Location}, 64, "takes only --db"},
      {{"audit", "--since", "yesterday", "--db", Location}, 64, "--since takes"},
      {{"audit", "--kind", "deleted", "--db", Location}, 64, "--kind takes one of published"},
  };
  for (const TCase& c : cases) {
    const auto r = Kivprog(Dir, c.Args);
    EXPECT_EQ(r.Exit, c.Exit) << c.Args[0] << " " << c.Args[1];
    EXPECT_NE(r.Err.find(c.Says), std::string::npos) << r.Err;
  }
}

}  // namespace
