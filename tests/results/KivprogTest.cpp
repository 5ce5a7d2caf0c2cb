// kivprog with the store: recording after a run (real time, the built-in stand-in), and the
// history and report commands.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <thread>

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

TResult Kivprog(const test::TTempDir& dir, const std::string& name,
                const std::vector<std::string>& args) {
  std::string command = KIV_PROG;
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

}  // namespace
