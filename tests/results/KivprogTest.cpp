// kivprog with the store: recording after a run (real time, the built-in stand-in), and the
// history and report commands.

#include <gtest/gtest.h>

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "RawSql.h"
#include "Recorder.h"
#include "SampleOutcomes.h"
#include "Shell.h"
#include "Store.h"
#include "TempDir.h"

using namespace kiv;
using namespace kiv::results;

namespace {

using TResult = test::TShellResult;
using test::ShellQuoted;

// prefix: shell words before the program (a limit set with ulimit, say).
TResult Kivprog(const test::TTempDir& dir, const std::string& name,
                const std::vector<std::string>& args, const std::string& prefix = "",
                const std::string& program = KIV_PROG) {
  std::string command = prefix + program;
  for (const std::string& a : args)
    command += " " + ShellQuoted(a);
  return test::RunShell(command, dir / (name + ".out"), dir / (name + ".err"));
}

TEST(KivprogRecords, EveryRunAndAFailureToRecordChangesNothingElse) {
  test::TTempDir dir;
  const std::string good = dir / "results.db", corrupt = dir / "corrupt.db";
  // A store fit to be opened whose every write fails (a store that cannot be opened at all is
  // refused at the start: StoreCheck).
  TRecorder(corrupt).Record(test::SampleTest("KP-1", 1765843200000));
  test::RawSql(corrupt, {"CREATE TRIGGER refuse BEFORE INSERT ON runs BEGIN "
                         "SELECT RAISE(ABORT, 'no more runs here'); END",
                         "PRAGMA wal_checkpoint(TRUNCATE)"});
  const std::string garbage = test::ReadText(corrupt);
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
      "kivprog: Run not recorded in SQLite database " + corrupt + ": no more runs here\n";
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
      // Given twice, or empty: never last-wins nor a filter of nothing.
      {"history", "--serial", "KP-1", "--serial", "KP-2"},
      {"report", "--html", "x.html", "--since", "2025-12-01", "--since", "2025-12-02"},
      {"history", "--verdict", ""},
      {"history", "--verdict", ","},
      {"history", "--port", ""},
      {"history", "--limit", "0"},
      {"history", "--limit", "-5"},
      {"history", "--limit", "1e3"},
      {"history", "--limit", "99999999999"},
      {"history", "--local", "--format", "json"},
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
  EXPECT_EQ(std::count(table.Out.begin(), table.Out.end(), '\n'), 4);  // heading, 2 runs, totals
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
  EXPECT_EQ(report.Out, "report written to " + html + "\n");
  EXPECT_NE(test::ReadText(html).find("<svg"), std::string::npos);

  // Replaced in one step: a reader holding the earlier report keeps it whole (a second name for
  // the old file still reads the old text), and no temporary file is left.
  std::filesystem::create_hard_link(html, dir / "earlier.html");
  const TResult again =
      Kivprog(dir, "r2", {"report", "--html", html, "--db", db, "--serial", "KP-2"});
  EXPECT_EQ(again.Exit, 0) << again.Err;
  EXPECT_NE(test::ReadText(html).find("serial KP-2"), std::string::npos);
  EXPECT_EQ(test::ReadText(dir / "earlier.html").find("serial KP-2"), std::string::npos);
  for (const auto& e : std::filesystem::directory_iterator(dir.Path))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();

  const TResult missing = Kivprog(dir, "m", {"history", "--db", dir / "none.db"});
  EXPECT_EQ(missing.Exit, 2);
  EXPECT_EQ(missing.Err, "kivprog: SQLite database " + (dir / "none.db") + ": no such file\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "none.db"));
}

// kivprog with its standard output on a terminal of the given width; what it printed there.
std::string OnTerminal(unsigned short columns, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> words = {KIV_PROG};
  words.insert(words.end(), args.begin(), args.end());
  for (std::string& w : words)
    argv.push_back(w.data());
  argv.push_back(nullptr);
  winsize size{.ws_row = 24, .ws_col = columns, .ws_xpixel = 0, .ws_ypixel = 0};
  int terminal = -1;
  const pid_t child = forkpty(&terminal, nullptr, nullptr, &size);
  if (child == 0) {
    ::execv(KIV_PROG, argv.data());
    ::_exit(127);
  }
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(terminal, buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(terminal);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  return out;
}

// On a terminal the table fits its width, and --wide gives it every column; in a pipe or a
// file it is the same table whatever the terminal.
TEST(KivprogHistory, TheTableFitsTheTerminalUnlessWide) {
  test::TTempDir dir;
  const std::string db = dir / "results.db";
  TTestOutcome o = test::SampleFailedTest("/dev/ttyUSB0", 1765843200000,
                                          "No answer from the programmer: " + std::string(80, 'x'));
  o.Identity = {"line-1", "Anna B", "PO-7"};
  TRecorder(db).Record(o);
  const std::string narrow = OnTerminal(72, {"history", "--db", db});
  std::istringstream lines(narrow);
  // The table's lines; the note and the totals under it are what they say.
  for (std::string line; std::getline(lines, line) && !line.starts_with("(");) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto width =
        std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; });
    EXPECT_LE(width, 72) << line;
  }
  EXPECT_EQ(narrow.substr(0, narrow.find('\n')).find("RUN ID"), std::string::npos) << narrow;
  EXPECT_NE(narrow.find("(--wide shows RUN ID, "), std::string::npos) << narrow;
  const std::string wide = OnTerminal(72, {"history", "--db", db, "--wide"});
  for (const std::string column : {"RUN ID", "LIMITS", "OPERATOR", "Anna B", "xx\r\n"})
    EXPECT_NE(wide.find(column), std::string::npos) << column << wide;
  const TResult piped = Kivprog(dir, "p", {"history", "--db", db});
  EXPECT_NE(piped.Out.find("RUN ID"), std::string::npos) << piped.Out;
  EXPECT_EQ(piped.Out.find("--wide"), std::string::npos) << piped.Out;
  EXPECT_EQ(Kivprog(dir, "w", {"history", "--db", db, "--wide"}).Out, piped.Out);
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
  // One run of the two: the one of that station and order.
  EXPECT_NE(table.Out.find("simulated"), std::string::npos) << table.Out;
  EXPECT_EQ(table.Out.find("simulated"), table.Out.rfind("simulated")) << table.Out;
  EXPECT_NE(table.Out.find("OPERATOR"), std::string::npos) << table.Out;
  EXPECT_NE(table.Out.find(" Anna B "), std::string::npos) << table.Out;
  EXPECT_NE(table.Out.find(" PO-7/1 "), std::string::npos) << table.Out;
  const TResult csv = Kivprog(dir, "c", {"history", "--db", db, "--format", "csv"});
  EXPECT_NE(csv.Out.find(",operator,order\r\n"), std::string::npos) << csv.Out;
  EXPECT_NE(csv.Out.find(",\"Anna B\",\"PO-7/1\"\r\n"), std::string::npos) << csv.Out;
  const TResult junit =
      Kivprog(dir, "x", {"history", "--db", db, "--format", "junit", "--order", "PO-7/1"});
  EXPECT_NE(junit.Out.find("hostname=\"line 3\""), std::string::npos) << junit.Out;
  EXPECT_NE(junit.Out.find("<property name=\"operator\" value=\"Anna B\"/>\n      "
                           "<property name=\"order\" value=\"PO-7/1\"/>"),
            std::string::npos)
      << junit.Out;
  const TResult none = Kivprog(dir, "n", {"history", "--db", db, "--order", "PO-8"});
  EXPECT_EQ(none.Out.substr(none.Out.find('\n') + 1), "(no runs)\n");
  const std::string html = dir / "r.html";
  Kivprog(dir, "r", {"report", "--html", html, "--db", db, "--operator", "Anna B"});
  EXPECT_NE(test::ReadText(html).find("<td>Anna B</td><td>PO-7/1</td>"), std::string::npos);
}

// A password on the command line is said to be readable by everyone, and never shown.
TEST(KivprogHistory, APasswordOnTheCommandLineIsWarnedOfAndNeverShown) {
  test::TTempDir dir;
  const TResult r =
      Kivprog(dir, "p", {"history", "--db", "postgresql://kiv:s3cr%t@127.0.0.1:1/line"});
  EXPECT_EQ(r.Exit, 2);
  EXPECT_EQ(r.Err.find("s3cr"), std::string::npos) << r.Err;
  EXPECT_EQ(r.Err.rfind("kivprog: the password in --db can be read by every user", 0), 0u) << r.Err;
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

// Under a file size limit the program is not ended by SIGXFSZ: a store whose tables do not fit
// is found at the start as on a full disk, said once, and no programmer is touched.
TEST(KivprogRecords, AFileSizeLimitIsAFullDisk) {
  test::TTempDir dir;
  const std::string db = dir / "results.db", json = dir / "report.json";
  // 16 blocks of 512 bytes: a new database's tables do not fit.
  const TResult r =
      Kivprog(dir, "l", {"update", "--simulate=fwversion=47", "--db", db, "--json", json},
              "ulimit -f 16; exec ");
  EXPECT_EQ(r.Exit, 64) << r.Err;
  EXPECT_EQ(r.Err, "kivprog: SQLite database " + db +
                       " cannot be used: database or disk is full (File too large)\n");
  EXPECT_FALSE(std::filesystem::exists(json));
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
  const std::string account = "cd / && HOME=" + ShellQuoted(home.string()) + " XDG_CONFIG_HOME= ";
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

// No report lands on the store, nor on the files SQLite keeps beside it, whatever the name it is
// given: the same path spelled otherwise, a link to it, a second name of the file.
TEST(KivprogReport, TheStoreItselfIsRefused) {
  test::TTempDir dir;
  const std::string db = dir / "results.db";
  TRecorder(db).Record(test::SampleTest("KP-1", 1765843200000));
  const std::string stored = test::ReadText(db);
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_symlink(db, dir / "link.html");
  std::filesystem::create_hard_link(db, dir / "second-name.html");
  std::filesystem::create_directory_symlink(dir.Path, dir / "alias");
  const std::string targets[] = {db,
                                 dir / "sub/../results.db",
                                 dir / "./results.db",
                                 dir / "link.html",
                                 dir / "second-name.html",
                                 dir / "alias/results.db",
                                 db + "-wal",
                                 db + "-shm",
                                 db + "-journal",
                                 dir / "alias/results.db-journal"};
  for (const std::string& target : targets) {
    const TResult r = Kivprog(dir, "s", {"report", "--html", target, "--db", db});
    EXPECT_EQ(r.Exit, 64) << target;
    EXPECT_EQ(r.Err.rfind("kivprog: --html " + target + " is the store of results itself", 0), 0u)
        << r.Err;
    EXPECT_TRUE(test::ReadText(db) == stored) << target;
  }
  // The database named another way round: --db through a link, the report at the file.
  const TResult r = Kivprog(dir, "l", {"report", "--html", db, "--db", dir / "alias/results.db"});
  EXPECT_EQ(r.Exit, 64) << r.Err;
  EXPECT_EQ(TStore::Open(db)->Query({}, TDetail::Runs).size(), 1u);
  // The run commands' report files alike, before any programmer is touched.
  const std::vector<std::string> runs[] = {
      {"test", "--simulate", "--json", dir / "link.html"},
      {"update", "--simulate", "--junit", dir / "alias/results.db-wal"},
      {"station", "--watch", dir / "sub", "--json", dir / "second-name.html"},
  };
  for (std::vector<std::string> args : runs) {
    args.insert(args.end(), {"--db", db});
    const TResult run = Kivprog(dir, "j", args);
    EXPECT_EQ(run.Exit, 64) << args[0] << run.Err;
    EXPECT_EQ(run.Err, "kivprog: " + args[args.size() - 4] + " " + args[args.size() - 3] +
                           " is the store of results itself\n");
    EXPECT_TRUE(test::ReadText(db) == stored) << args[0];
  }
  // A file beside it that is no part of it is a report like any.
  EXPECT_EQ(Kivprog(dir, "o", {"report", "--html", db + ".html", "--db", db}).Exit, 0);
}

// The report lists the newest runs only, and names the history command that lists every run of
// its selection: that command, run as written, gives them all.
TEST(KivprogReport, TheNewestRunsListedAndTheHistoryOfAllNamed) {
  test::TTempDir dir;
  const std::string db = dir / "results it's.db";
  {
    std::vector<TRunRecord> runs;
    for (int i = 0; i < 230; ++i)
      runs.push_back(
          MakeRecord(test::SampleTest("KP-" + std::to_string(i), 1765843200000 + i * 60000)));
    runs.push_back(MakeRecord(test::SampleTest("XY-1", 1765843200000)));
    TStore::Open(db)->WriteAll(runs);
  }
  const TResult report = Kivprog(
      dir, "r", {"report", "--html", "-", "--db", db, "--serial", "KP-*", "--since", "2025-12-16"});
  ASSERT_EQ(report.Exit, 0) << report.Err;
  EXPECT_TRUE(report.Out.starts_with("<!DOCTYPE html>"))
      << "standard output holds the report alone";
  const std::string runs = report.Out.substr(report.Out.find("<h2>Runs</h2>"));
  std::size_t rows = 0;
  for (std::size_t at = runs.find("<tr><td>2025-"); at != std::string::npos;
       at = runs.find("<tr><td>2025-", at + 1))
    ++rows;
  EXPECT_EQ(rows, 200u);
  const std::smatch note = [&] {
    std::smatch m;
    std::regex_search(
        runs, m,
        std::regex("The newest 200 of 230 runs; 30 more are in the history: <code>([^<]*)</code>"));
    return m;
  }();
  ASSERT_FALSE(note.empty()) << runs.substr(runs.find("</table>"), 400);
  std::string command = note[1];
  for (const auto& [entity, c] : {std::pair{"&#39;", "'"}, std::pair{"&amp;", "&"}})
    for (std::size_t at; (at = command.find(entity)) != std::string::npos;)
      command.replace(at, std::string(entity).size(), c);
  ASSERT_TRUE(command.starts_with("kivprog history ")) << command;
  const TResult history = Kivprog(dir, "h", {}, "", std::string(KIV_PROG) + command.substr(7));
  ASSERT_EQ(history.Exit, 0) << command << "\n" << history.Err;
  // The heading, every run of the selection, the totals.
  EXPECT_EQ(std::count(history.Out.begin(), history.Out.end(), '\n'), 1 + 230 + 1) << command;
}

// The options of the history: how many, which station and port, serials in any case and by
// prefix, local time, and the totals under the table.
TEST(KivprogHistory, LimitStationPortPrefixLocalTimeAndTotals) {
  test::TTempDir dir;
  const std::string db = dir / "results.db";
  {
    TRecorder recorder(db);
    recorder.Record(test::SampleTest("KP-0101", 1765843200000));
    recorder.Record(test::SampleTest("KP-0102", 1765843260000, "SCK"));
    recorder.Record(test::SampleTest("KP-0101", 1765843320000, "MOSI"));
    recorder.Record(test::SampleTest("kp-0103", 1765843380000));
    recorder.Record(test::SampleFailedTest("/dev/ttyUSB9", 1765843440000, "NO ANSWER"));
    recorder.Record(test::SampleUpdate("KP-0201", 1765843500000, true));
  }
  struct TCase {
    std::vector<std::string> Args;
    std::vector<std::string> Lines;  // the table's rows by serial, newest first; then the totals
  };
  std::string station = HostName();  // the runs' own, as typed in another case
  for (char& c : station)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const TCase cases[] = {
      {{},
       {"KP-0201", "-", "kp-0103", "KP-0101", "KP-0102", "KP-0101",
        // The update is no test run, and KP-0101's last test failed.
        "runs 6: PASS 3, FAIL 2, ERROR 1; first-pass yield 66 % (2 of 3 programmers tested), "
        "final yield 33 % (1 of 3)"}},
      {{"--limit", "2"},
       {"KP-0201", "-",
        "runs 2: PASS 1, FAIL 0, ERROR 1; first-pass yield - (no programmer tested)"}},
      {{"--serial", "kp-01*"},
       {"kp-0103", "KP-0101", "KP-0102", "KP-0101",
        "runs 4: PASS 2, FAIL 2, ERROR 0; first-pass yield 66 % (2 of 3 programmers tested), "
        "final yield 33 % (1 of 3)"}},
      {{"--serial", "Kp-0101", "--limit", "1"},
       {"KP-0101",
        "runs 1: PASS 0, FAIL 1, ERROR 0; first-pass yield 0 % (0 of 1 programmers tested), "
        "final yield 0 % (0 of 1)"}},
      {{"--port", "/dev/ttyUSB9"},
       {"-", "runs 1: PASS 0, FAIL 0, ERROR 1; first-pass yield - (no programmer tested)"}},
      {{"--serial", "KP-03*"}, {"(no runs)"}},
      {{"--station", "no-such-station"}, {"(no runs)"}},
      {{"--station", station, "--serial", "KP-02*"},
       {"KP-0201", "runs 1: PASS 1, FAIL 0, ERROR 0; first-pass yield - (no programmer tested)"}},
  };
  for (const TCase& c : cases) {
    std::vector<std::string> args = {"history", "--db", db};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    const TResult r = Kivprog(dir, "h", args);
    EXPECT_EQ(r.Exit, 0) << r.Err;
    std::istringstream in(r.Out);
    std::vector<std::string> lines;
    std::string line;
    std::getline(in, line);  // the heading
    EXPECT_EQ(line.rfind("STARTED (UTC)", 0), 0u) << line;
    while (std::getline(in, line)) {
      std::istringstream cells(line);
      std::string started, time, job, verdict, serial;
      cells >> started >> time >> job >> verdict >> serial;
      lines.push_back(line.starts_with("runs ") || line.starts_with("(") ? line : serial);
    }
    EXPECT_EQ(lines, c.Lines) << r.Out;
  }

  // Local time: the same run, its start shown as this system's clock showed it.
  const std::string zones[][2] = {{"UTC0", "2025-12-16 00:00:00"},
                                  {"CET-1CEST,M3.5.0,M10.5.0/3", "2025-12-16 01:00:00"},
                                  {"EST5EDT,M3.2.0,M11.1.0", "2025-12-15 19:00:00"}};
  for (const auto& [zone, shown] : zones) {
    const std::string command = std::string("TZ='") + zone + "' " + KIV_PROG + " history --db " +
                                ShellQuoted(db) + " --local --port /dev/ttyACM0 --serial KP-0101 " +
                                "--since 2025-12-16 --until 2025-12-16T00:01:00Z >" +
                                (dir / "z.out");
    EXPECT_EQ(std::system(command.c_str()), 0);
    const std::string out = test::ReadText(dir / "z.out");
    EXPECT_EQ(out.rfind("STARTED (local)", 0), 0u) << out;
    EXPECT_NE(out.find("\n" + shown + "  test"), std::string::npos) << zone << "\n" << out;
  }
}

}  // namespace
