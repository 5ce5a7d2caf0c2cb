// kivprog on a serial server: Debian's ser2net on loopback, configured for RFC 2217, in front of
// kivprog-sim on a pseudo-terminal; directly, through a proxy of the test's own that delays every
// byte (20 ms and 50 ms round trip with jitter), and through one that cuts the link mid-run.
// The stand-in's journal shows the rates the server set and when the requests came.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "RemoteServer.h"
#include "SimProcess.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using kiv::test::Ser2net;
using kiv::test::TProxy;

struct TRun {
  int Exit;
  nlohmann::json Report;
  double Seconds;
};

TRun Kivprog(const std::string& args) {
  const std::string report = testing::TempDir() + "kivprog_remote_" +
                             testing::UnitTest::GetInstance()->current_test_info()->name() +
                             ".json";
  fs::remove(report);
  const std::string cmd =
      std::string(KIV_PROG) + " " + args + " --json " + report + " >/dev/null 2>&1";
  const auto start = Clock::now();
  const int status = std::system(cmd.c_str());
  TRun r{WIFEXITED(status) ? WEXITSTATUS(status) : -1,
         {},
         std::chrono::duration<double>(Clock::now() - start).count()};
  std::ifstream f(report);
  if (f) r.Report = nlohmann::json::parse(f, nullptr, false);
  return r;
}

// The stand-in's journal: one line per event, "MS rate N" or "MS request XX" (hex).
struct TEntry {
  long Ms;
  std::string What;
  unsigned long Value;
};

std::vector<TEntry> ReadJournal(const std::string& path) {
  std::vector<TEntry> entries;
  std::ifstream in(path);
  TEntry e;
  std::string value;
  while (in >> e.Ms >> e.What >> value) {
    e.Value = std::stoul(value, nullptr, e.What == "request" ? 16 : 10);
    entries.push_back(e);
  }
  return entries;
}

// The time from the stand-in's rate being set to rate until its first request after that.
long GapAfterRate(const std::vector<TEntry>& journal, unsigned long rate) {
  for (std::size_t i = 0; i < journal.size(); ++i) {
    if (journal[i].What != "rate" || journal[i].Value != rate) continue;
    for (std::size_t j = i + 1; j < journal.size(); ++j)
      if (journal[j].What == "request") return journal[j].Ms - journal[i].Ms;
  }
  return -1;
}

class Remote : public testing::Test {
 protected:
  void SetUp() override {
    if (Ser2net().empty()) GTEST_SKIP() << "ser2net is not installed (scripts/install-deps.sh)";
    Journal = testing::TempDir() + "kivprog_remote_journal_" +
              testing::UnitTest::GetInstance()->current_test_info()->name();
    Db = Journal + ".db";
    fs::remove(Journal);
    fs::remove(Db);
  }
  void TearDown() override {
    fs::remove(Journal);
    fs::remove(Db);
    fs::remove_all(Journal + ".ser2net");
  }
  std::string Journal, Db;
};

TEST_F(Remote, TestRunPassesWithTheRatesAndWaitsOfALocalPort) {
  kiv::test::TSimProcess sim(KIV_SIM, {"--journal", Journal});
  ASSERT_FALSE(sim.Path.empty());
  kiv::test::TSer2net server(Journal + ".ser2net", {sim.Path});
  ASSERT_GT(server.Pid, 0);
  const TRun r = Kivprog("test --port " + server.Name() + " --db " + Db);
  EXPECT_EQ(r.Exit, 0);
  EXPECT_EQ(r.Report["status"], "OK");
  EXPECT_EQ(r.Report["port"], server.Name());
  EXPECT_EQ(r.Report["test"]["readings"].size(), 23u);

  const auto journal = ReadJournal(Journal);
  std::vector<unsigned long> rates;
  for (const TEntry& e : journal)
    if (e.What == "rate") rates.push_back(e.Value);
  // The test firmware's rate, then the rate after a pass (between and after them, whatever the
  // terminal falls back to while the server has it closed).
  const auto test = std::find(rates.begin(), rates.end(), 1197440u);
  ASSERT_NE(test, rates.end());
  EXPECT_NE(std::find(test, rates.end(), 115200u), rates.end());
  // 100 ms before RTS and DTR, 20 ms after them, 100 ms before the first request: counted from
  // the rate the server confirmed, so the terminal sees it all, give or take its polling (every
  // 2 ms, later when a busy machine wakes it late: the rate is then seen late, the gap shorter).
  const long gap = GapAfterRate(journal, 1197440);
  EXPECT_GE(gap, 220 - 15);
  EXPECT_LE(gap, 340);
}

TEST_F(Remote, UpdateWritesThroughTheServer) {
  kiv::test::TSimProcess sim(KIV_SIM, {"--journal", Journal});
  kiv::test::TSer2net server(Journal + ".ser2net", {sim.Path});
  ASSERT_GT(server.Pid, 0);
  const TRun r = Kivprog("update --port " + server.Name() + " --db " + Db);
  EXPECT_EQ(r.Exit, 0);
  EXPECT_EQ(r.Report["update"]["written"], true);
  EXPECT_EQ(r.Report["update"]["blocks"], 74);
  EXPECT_EQ(r.Report["update"]["versionAfter"], "v4.7");
  // 20 ms before the break, 20 ms of break, 100 ms before the first request.
  const long gap = GapAfterRate(ReadJournal(Journal), 1066368);
  EXPECT_GE(gap, 140 - 15);
  EXPECT_LE(gap, 260);
}

// The waits of the openings hold at the far end whatever the link adds: they start as the
// settings leave, not once their confirmation is back, so the far end does not see them grow by
// the round trip (mostMs, the jitter and a busy machine's lateness aside).
void RunThroughDelay(const std::string& journal, const std::string& db, const std::string& args,
                     int roundTripMs, unsigned long rate, long waitsMs, long mostMs) {
  kiv::test::TSimProcess sim(KIV_SIM, {"--journal", journal});
  kiv::test::TSer2net server(journal + ".ser2net", {sim.Path});
  ASSERT_GT(server.Pid, 0);
  TProxy proxy(server.Ports[0], roundTripMs, roundTripMs / 5);
  const TRun r = Kivprog(args + " --port " + proxy.Name() + " --db " + db);
  EXPECT_EQ(r.Exit, 0) << r.Report["failure"];
  EXPECT_EQ(r.Report["status"], "OK");
  const long gap = GapAfterRate(ReadJournal(journal), rate);
  EXPECT_GE(gap, waitsMs - 15);
  EXPECT_LE(gap, mostMs);
}

TEST_F(Remote, TestRunThroughALinkOf20msRoundTrip) {
  RunThroughDelay(Journal, Db, "test", 20, 1197440, 220, 340);
}

TEST_F(Remote, UpdateThroughALinkOf50msRoundTrip) {
  RunThroughDelay(Journal, Db, "update", 50, 1066368, 140, 140 + 50 / 2);
}

TEST_F(Remote, ALinkCutMidRunEndsItAsAnErrorRecordedOnce) {
  kiv::test::TSimProcess sim(KIV_SIM, {});
  kiv::test::TSer2net server(Journal + ".ser2net", {sim.Path});
  ASSERT_GT(server.Pid, 0);
  // Past the opening and a few exchanges, the link carries nothing more.
  TProxy proxy(server.Ports[0], 2, 0, 400);
  const TRun r = Kivprog("test --port " + proxy.Name() + " --db " + Db);
  EXPECT_EQ(r.Exit, 2);
  EXPECT_EQ(r.Report["status"], "ERROR");
  const std::string text = r.Report["failure"]["text"];
  EXPECT_NE(text.find("remote port 127.0.0.1:" + std::to_string(proxy.Port) + " stopped answering"),
            std::string::npos)
      << text;
  EXPECT_LT(r.Seconds, 12.0);

  const std::string out = testing::TempDir() + "kivprog_remote_history.json";
  const std::string cmd =
      std::string(KIV_PROG) + " history --db " + Db + " --format json >" + out + " 2>/dev/null";
  ASSERT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 0);
  std::ifstream f(out);
  std::vector<nlohmann::json> runs;
  for (std::string line; std::getline(f, line);)
    if (!line.empty()) runs.push_back(nlohmann::json::parse(line, nullptr, false));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NE(runs[0]["verdict"], "passed");
}

}  // namespace
