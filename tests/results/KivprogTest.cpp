// kivprog with the store: recording after a run (real time, the built-in stand-in), and the
// history and report commands.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "RawSql.h"
#include "Recorder.h"
#include "SampleOutcomes.h"
#include "Store.h"
#include "TempDir.h"

using namespace kiv;
using namespace kiv::results;

namespace {

struct TResult {
  int Exit = -1;
  std::string Out, Err;
};

std::string Quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s)
    q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// prefix: shell words before the program (a limit set with ulimit, say).
TResult Kivprog(const test::TTempDir& dir, const std::string& name,
                const std::vector<std::string>& args, const std::string& prefix = "",
                const std::string& program = KIV_PROG) {
  std::string command = prefix + program;
  for (const std::string& a : args)
    command += " " + Quoted(a);
  const std::string out = dir / (name + ".out"), err = dir / (name + ".err");
  const int status = std::system((command + " >" + out + " 2>" + err).c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, test::ReadText(out), test::ReadText(err)};
}

TEST(KivprogRecords, EveryRunAndAFailureToRecordChangesNothingElse) {
  test::TTempDir dir;
  const std::string good = dir / "results.db", corrupt = dir / "corrupt.db";
  const std::string garbage(4096, '\x5A');
  test::WriteText(corrupt, garbage);
  TResult recorded, refused;
  // Both runs at once: each takes the run's real waits.
  std::thread a([&] { recorded = Kivprog(dir, "a", {"test", "--simulate", "--db", good}); });
  std::thread b([&] {
    refused = Kivprog(dir, "b", {"test", "--simulate", "--db", corrupt, "--json", "-"});
  });
  a.join();
  b.join();

  EXPECT_EQ(recorded.Exit, 0) << recorded.Err;
  EXPECT_EQ(recorded.Err, "");
  const auto runs = TStore::Open(good)->Query({}, TDetail::All);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Verdict, TVerdict::Passed);
  EXPECT_EQ(runs[0].Serial, "KP-000123");
  EXPECT_EQ(runs[0].Port, "simulated");
  EXPECT_EQ(runs[0].Pins.size(), 8u);
  EXPECT_GT(runs[0].Readings.size(), 8u);
  EXPECT_GT(runs[0].DurationMs, 5000);

  // The run's own outcome stands: same exit, its report whole; one line says why, once.
  EXPECT_EQ(refused.Exit, 0);
  EXPECT_NE(refused.Out.find("\"status\": \"OK\""), std::string::npos) << refused.Out;
  // With the report on standard output the running lines go to standard error; the line last.
  const std::string line =
      "kivprog: Run not recorded in SQLite database " + corrupt + ": file is not a database\n";
  ASSERT_GE(refused.Err.size(), line.size());
  EXPECT_EQ(refused.Err.substr(refused.Err.size() - line.size()), line) << refused.Err;
  EXPECT_EQ(refused.Err.find("not recorded"), refused.Err.rfind("not recorded"));
  EXPECT_TRUE(test::ReadText(corrupt) == garbage);
}

TEST(KivprogHistory, BadFiltersAreUsageErrors) {
  test::TTempDir dir;
  const std::string db = dir / "results.db";
  TRecorder(db).Record(test::SampleTest("KP-1", 1765843200000));
  const std::vector<std::vector<std::string>> cases = {
      {"history", "--since", "2025-02-30"},
      {"history", "--until", "yesterday"},
      {"history", "--since", "2025-12-16T25:00:00Z"},
      {"history", "--verdict", "passed,good"},
      {"history", "--job", "flash"},
      {"history", "--format", "xml"},
      {"history", "--readings"},
      {"history", "--since", "2025-12-17", "--until", "2025-12-16"},
      {"history", "--serial"},
      {"history", "--html", "x.html"},
      {"report", "--serial", "KP-1"},
      {"report", "--html", "x.html", "--format", "csv"},
  };
  for (auto args : cases) {
    args.insert(args.end(), {"--db", db});
    const TResult r = Kivprog(dir, "u", args);
    EXPECT_EQ(r.Exit, 64) << args[1];
    EXPECT_NE(r.Err.find("\nusage: kivprog " + args[0] + " "), std::string::npos) << r.Err;
    EXPECT_EQ(r.Out, "");
  }
}

TEST(KivprogHistory, FormatsAndReportFromTheStore) {
  test::TTempDir dir;
  const std::string db = dir / "results.db";
  TRecorder recorder(db);
  recorder.Record(test::SampleTest("KP-1", 1765843200000));
  recorder.Record(test::SampleTest("KP-2", 1765843260000, "SCK"));
  recorder.Record(test::SampleUpdate("KP-1", 1765843320000, true));

  const TResult table = Kivprog(dir, "t", {"history", "--db", db, "--serial", "KP-1"});
  EXPECT_EQ(table.Exit, 0) << table.Err;
  EXPECT_EQ(std::count(table.Out.begin(), table.Out.end(), '\n'), 3);
  EXPECT_LT(table.Out.find("update"), table.Out.find("test"));

  const TResult csv = Kivprog(dir, "c",
                              {"history", "--db", db, "--format", "csv", "--readings", "--verdict",
                               "errors-found", "--since", "2025-12-16", "--until", "2025-12-16"});
  EXPECT_EQ(csv.Exit, 0) << csv.Err;
  EXPECT_EQ(std::count(csv.Out.begin(), csv.Out.end(), '\n'), 1 + 15);

  const TResult json =
      Kivprog(dir, "j", {"history", "--db", db, "--format", "json", "--job", "update"});
  EXPECT_EQ(std::count(json.Out.begin(), json.Out.end(), '\n'), 1);

  const std::string html = dir / "report.html";
  const TResult report = Kivprog(dir, "r", {"report", "--html", html, "--db", db});
  EXPECT_EQ(report.Exit, 0) << report.Err;
  EXPECT_NE(test::ReadText(html).find("<svg"), std::string::npos);

  const TResult missing = Kivprog(dir, "m", {"history", "--db", dir / "none.db"});
  EXPECT_EQ(missing.Exit, 2);
  EXPECT_EQ(missing.Err, "kivprog: SQLite database " + (dir / "none.db") + ": no such file\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "none.db"));
}

// Who ran it, where and for which order: in the live report, in the store, and as the history's
// filters and columns.
TEST(KivprogRecords, StationOperatorAndOrderGoWithTheRun) {
  test::TTempDir dir;
  const std::string db = dir / "results.db";
  const TResult run =
      Kivprog(dir, "u",
              {"update", "--simulate=fwversion=47", "--station-name", "line 3", "--operator",
               "Anna B", "--order", "PO-7/1", "--db", db, "--json", "-"});
  EXPECT_EQ(run.Exit, 0) << run.Err;
  EXPECT_NE(run.Out.find("\"station\": \"line 3\",\n  \"operator\": \"Anna B\",\n  \"order\": "
                         "\"PO-7/1\""),
            std::string::npos)
      << run.Out;
  const TResult other = Kivprog(dir, "o", {"update", "--simulate=fwversion=47", "--db", db});
  EXPECT_EQ(other.Exit, 0) << other.Err;

  const TResult json =
      Kivprog(dir, "j", {"history", "--db", db, "--format", "json", "--operator", "Anna B"});
  EXPECT_EQ(json.Exit, 0) << json.Err;
  EXPECT_EQ(std::count(json.Out.begin(), json.Out.end(), '\n'), 1) << json.Out;
  EXPECT_NE(json.Out.find("\"station\":\"line 3\",\"operator\":\"Anna B\",\"order\":\"PO-7/1\""),
            std::string::npos)
      << json.Out;
  const TResult table =
      Kivprog(dir, "t", {"history", "--db", db, "--station", "line 3", "--order", "PO-7/1"});
  EXPECT_EQ(std::count(table.Out.begin(), table.Out.end(), '\n'), 2) << table.Out;
  EXPECT_NE(table.Out.find("OPERATOR"), std::string::npos) << table.Out;
  EXPECT_NE(table.Out.find(" Anna B "), std::string::npos) << table.Out;
  EXPECT_NE(table.Out.find(" PO-7/1 "), std::string::npos) << table.Out;
  const TResult csv = Kivprog(dir, "c", {"history", "--db", db, "--format", "csv"});
  EXPECT_NE(csv.Out.find(",operator,order\r\n"), std::string::npos) << csv.Out;
  EXPECT_NE(csv.Out.find(",Anna B,PO-7/1\r\n"), std::string::npos) << csv.Out;
  const TResult none = Kivprog(dir, "n", {"history", "--db", db, "--order", "PO-8"});
  EXPECT_EQ(none.Out.substr(none.Out.find('\n') + 1), "(no runs)\n");
  const std::string html = dir / "r.html";
  Kivprog(dir, "r", {"report", "--html", html, "--db", db, "--operator", "Anna B"});
  EXPECT_NE(test::ReadText(html).find("<td>Anna B</td><td>PO-7/1</td>"), std::string::npos);
}

// history and report only read: the database is opened read-only and left in the journal mode
// it was found in (a switch to WAL writes the file).
TEST(KivprogHistory, ReadersLeaveTheDatabaseAsTheyFoundIt) {
  test::TTempDir dir;
  const std::string db = dir / "results.db";
  TRecorder(db).Record(test::SampleTest("KP-1", 1765843200000));
  test::RawSql(db, {"PRAGMA journal_mode=DELETE"});
  std::filesystem::permissions(db, std::filesystem::perms::owner_read |
                                       std::filesystem::perms::group_read |
                                       std::filesystem::perms::others_read);
  const TResult history = Kivprog(dir, "h", {"history", "--db", db});
  EXPECT_EQ(history.Exit, 0) << history.Err;
  EXPECT_NE(history.Out.find("KP-1"), std::string::npos);
  const TResult report = Kivprog(dir, "r", {"report", "--html", dir / "r.html", "--db", db});
  EXPECT_EQ(report.Exit, 0) << report.Err;
  EXPECT_EQ(test::RawSql(db, {"PRAGMA journal_mode"}), std::vector<std::string>{"delete"});
  EXPECT_FALSE(std::filesystem::exists(db + "-wal"));
}

// Under a file size limit the program is not ended by SIGXFSZ: the store's write fails as on a
// full disk, said once, and the run, its report and its exit status stand.
TEST(KivprogRecords, AFileSizeLimitIsAFullDisk) {
  test::TTempDir dir;
  const std::string db = dir / "results.db", json = dir / "report.json";
  // 16 blocks of 512 bytes: the report fits, a new database's tables do not.
  const TResult r =
      Kivprog(dir, "l", {"update", "--simulate=fwversion=47", "--db", db, "--json", json},
              "ulimit -f 16; exec ");
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_NE(r.Err.find("kivprog: Run not recorded in SQLite database " + db +
                       ": database or disk is full"),
            std::string::npos)
      << r.Err;
  EXPECT_NE(test::ReadText(json).find("\"verdict\": \"up-to-date\""), std::string::npos);
}

// An installed copy (a folder it may not write to, root or not) on an account where the window
// never ran: its store is made in ~/.config/Kiv_Tool_/, private to the user, and nothing lands
// beside the program. Then the settings there name a store relative to themselves and who runs
// where, and kivprog started from another folder finds both.
TEST(KivprogRecords, AnInstalledCopyOnAFreshAccount) {
  test::TTempDir dir;
  const std::filesystem::path bin = dir.Path / "bin", home = dir.Path / "home";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(home);
  std::filesystem::copy_file(KIV_PROG, bin / "kivprog");
  std::filesystem::permissions(
      bin, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
               std::filesystem::perms::group_read | std::filesystem::perms::group_exec);
  const std::string account = "cd / && HOME=" + Quoted(home.string()) + " XDG_CONFIG_HOME= ";
  const auto kivprog = [&](const std::string& name, const std::vector<std::string>& args) {
    return Kivprog(dir, name, args, account, (bin / "kivprog").string());
  };
  const std::filesystem::path own = home / ".config/Kiv_Tool_";

  const TResult first = kivprog("f", {"update", "--simulate=fwversion=47"});
  EXPECT_EQ(first.Exit, 0) << first.Err;
  EXPECT_EQ(first.Err, "");
  EXPECT_EQ(std::filesystem::status(own).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(TStore::Open((own / "Kiv-Results.db").string())->Query({}, TDetail::Runs).size(), 1u);

  std::filesystem::create_directory(own / "sub");
  test::WriteText((own / "Kiv-Tool.ini").string(),
                  "[RESULTS]\nDatabase=sub/my.db\nStation=line-5\nOperator=carl\nOrder=PO-9\n");
  const TResult second = kivprog("s", {"update", "--simulate=fwversion=47", "--order", "PO-10"});
  EXPECT_EQ(second.Exit, 0) << second.Err;
  const TResult history = kivprog("h", {"history", "--format", "json"});
  EXPECT_EQ(history.Exit, 0) << history.Err;
  EXPECT_NE(history.Out.find("\"station\":\"line-5\",\"operator\":\"carl\",\"order\":\"PO-10\""),
            std::string::npos)
      << history.Out;
  std::vector<std::string> beside;
  for (const auto& entry : std::filesystem::directory_iterator(bin))
    beside.push_back(entry.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"kivprog"});
  std::filesystem::permissions(bin, std::filesystem::perms::owner_all);
}

}  // namespace
