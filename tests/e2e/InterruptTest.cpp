// Interrupted runs, end to end: kivprog on the termios line against kivprog-sim on a
// pseudo-terminal, stopped by the signals a production line sends, on real time.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "SimProcess.h"

namespace {

constexpr int WaitMs = 30000;

nlohmann::json ReadReport(const std::string& path) {
  std::ifstream f(path);
  if (!f) return nullptr;
  return nlohmann::json::parse(f, nullptr, false);
}

std::vector<std::string> Words(const std::string& args) {
  std::istringstream in(args);
  std::vector<std::string> words;
  for (std::string w; in >> w;)
    words.push_back(w);
  return words;
}

// kivprog in the background, its standard output and error read together (or standard output closed
// at once, for a reader that went away).
class TKivprog {
 public:
  explicit TKivprog(const std::string& args, bool closedOutput = false) {
    int out[2];
    if (pipe(out) != 0) return;
    Pid = fork();
    if (Pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);
      close(out[0]);
      close(out[1]);
      std::vector<std::string> words = Words(args);
      std::vector<char*> argv{const_cast<char*>(KIV_PROG)};
      for (auto& w : words)
        argv.push_back(w.data());
      argv.push_back(nullptr);
      execv(KIV_PROG, argv.data());
      _exit(127);
    }
    close(out[1]);
    Output = out[0];
    if (closedOutput) {
      close(Output);
      Output = -1;
    }
  }
  ~TKivprog() {
    if (Pid > 0) {
      kill(Pid, SIGKILL);
      waitpid(Pid, nullptr, 0);
    }
    if (Output >= 0) close(Output);
  }

  // Reads what the program prints until text has appeared.
  bool WaitFor(const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
    while (Seen.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end || !ReadSome(100)) return false;
    }
    return true;
  }

  void Signal(int signal) const { kill(Pid, signal); }

  // The raw wait status once the program has ended; what it printed is in Seen.
  int Wait() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
    while (Output >= 0 && std::chrono::steady_clock::now() < end && ReadSome(100)) {
    }
    int status = 0;
    waitpid(Pid, &status, 0);
    Pid = -1;
    return status;
  }

  std::string Seen;

 private:
  // Reads what came within ms; false at the end of the output.
  bool ReadSome(int ms) {
    if (Output < 0) return false;
    pollfd p{Output, POLLIN, 0};
    if (poll(&p, 1, ms) == 0) return true;
    char buf[512];
    const ssize_t n = read(Output, buf, sizeof buf);
    if (n <= 0) {
      close(Output);
      Output = -1;
      return false;
    }
    Seen.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t Pid = -1;
  int Output = -1;
};

int ExitOf(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Interrupted : public testing::Test {
 protected:
  void SetUp() override {
    // An earlier run's report that says passed: it must never survive as this run's.
    std::ofstream(Report) << R"({"verdict": "passed", "status": "OK"})"
                          << "\n";
  }
  void TearDown() override { std::filesystem::remove(Report); }
  // Named after the test: ctest runs tests side by side.
  std::string Report = testing::TempDir() + "kivprog_" +
                       testing::UnitTest::GetInstance()->current_test_info()->name() + ".json";
};

// A test run stops at its next exchange, gives the port back, writes its report as interrupted
// and says by its exit status which signal stopped it.
TEST_F(Interrupted, TestRunStopsAtTheNextExchangeWithTheSignalsStatus) {
  const struct {
    int Signal;
    int Exit;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
  kiv::test::TSimProcess sim(KIV_SIM, {});
  ASSERT_FALSE(sim.Path.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Signal);
    SetUp();
    TKivprog run("test --port " + sim.Path + " --json " + Report);
    ASSERT_TRUE(run.WaitFor("Testing...")) << run.Seen;
    run.Signal(c.Signal);
    EXPECT_EQ(ExitOf(run.Wait()), c.Exit) << run.Seen;
    const auto report = ReadReport(Report);
    EXPECT_EQ(report["verdict"], "interrupted") << run.Seen;
    EXPECT_EQ(run.Seen.find("OK\n"), std::string::npos) << run.Seen;
  }
  // The port was given back whole: the next run on it passes.
  TKivprog again("test --port " + sim.Path + " --json " + Report);
  EXPECT_EQ(ExitOf(again.Wait()), 0) << again.Seen;
  EXPECT_EQ(ReadReport(Report)["verdict"], "passed");
}

// Stopped before its first exchange, the run still leaves a report of its own, not the old one.
TEST_F(Interrupted, BeforeTheFirstExchangeTheEarlierReportIsReplaced) {
  kiv::test::TSimProcess sim(KIV_SIM, {});
  TKivprog run("test --port " + sim.Path + " --json " + Report);
  ASSERT_TRUE(run.WaitFor("Connecting...")) << run.Seen;
  run.Signal(SIGTERM);
  EXPECT_EQ(ExitOf(run.Wait()), 143) << run.Seen;
  const auto report = ReadReport(Report);
  EXPECT_EQ(report["verdict"], "interrupted");
  EXPECT_EQ(report["failure"]["kind"], "interrupted");
  EXPECT_TRUE(report["test"]["readings"].empty());
}

// An update stops after the block under way; the programmer, left in its boot loader, is written
// completely by the next run.
TEST_F(Interrupted, UpdateStopsAfterTheBlockUnderWayAndTheNextRunWritesItAll) {
  kiv::test::TSimProcess sim(KIV_SIM, {});
  TKivprog run("update --port " + sim.Path + " --json " + Report);
  ASSERT_TRUE(run.WaitFor("written 20%")) << run.Seen;
  run.Signal(SIGINT);
  EXPECT_EQ(ExitOf(run.Wait()), 130) << run.Seen;
  const auto report = ReadReport(Report);
  EXPECT_EQ(report["verdict"], "interrupted");
  EXPECT_EQ(report["update"]["written"], false);
  EXPECT_GT(report["update"]["blocks"].get<int>(), 0);
  EXPECT_LT(report["update"]["blocks"].get<int>(), 74);
  EXPECT_NE(run.Seen.find(" of 74 blocks; the programmer waits in its boot loader: run the "
                          "update again\n"),
            std::string::npos)
      << run.Seen;

  TKivprog next("update --port " + sim.Path + " --json " + Report);
  EXPECT_EQ(ExitOf(next.Wait()), 0) << next.Seen;
  const auto written = ReadReport(Report);
  EXPECT_EQ(written["verdict"], "written");
  EXPECT_EQ(written["update"]["blocks"], 74);
  EXPECT_EQ(written["update"]["versionAfter"], "v4.7");
}

// A second signal means it: the program ends at once, by that signal, and leaves no report
// that could pass for this run's.
TEST_F(Interrupted, ASecondSignalEndsAtOnce) {
  kiv::test::TSimProcess sim(KIV_SIM, {});
  TKivprog run("test --port " + sim.Path + " --json " + Report);
  ASSERT_TRUE(run.WaitFor("Testing...")) << run.Seen;
  // Two different signals, so the kernel cannot merge them into one. Sent back to back they may
  // reach two threads at once, where either can be the first: the program ends by the other.
  run.Signal(SIGINT);
  run.Signal(SIGTERM);
  const int status = run.Wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << run.Seen;
  EXPECT_TRUE(WTERMSIG(status) == SIGTERM || WTERMSIG(status) == SIGINT) << WTERMSIG(status);
  EXPECT_FALSE(std::filesystem::exists(Report));
  // Nothing half-written is left beside it either.
  for (const auto& e : std::filesystem::directory_iterator(testing::TempDir()))
    EXPECT_EQ(e.path().filename().string().find(".kivprog_ASecondSignalEndsAtOnce.json.tmp"),
              std::string::npos);
  TKivprog again("test --port " + sim.Path);
  EXPECT_EQ(ExitOf(again.Wait()), 0) << again.Seen;
}

// A second signal during an update still keeps the run, as interrupted: its commit is the one thing
// done after it, and then the signal ends the program; no report is written.
TEST_F(Interrupted, ASecondSignalDuringAnUpdateStillKeepsTheRunAsInterrupted) {
  const std::string db = Report + ".db";
  std::filesystem::remove(db);
  // A store that is there already, as on a station: its commit is the last thing done.
  TKivprog first("test --simulate=silence@A0 --db " + db);
  ASSERT_EQ(ExitOf(first.Wait()), 2) << first.Seen;
  kiv::test::TSimProcess sim(KIV_SIM, {});
  TKivprog run("update --port " + sim.Path + " --db " + db + " --json " + Report);
  ASSERT_TRUE(run.WaitFor("written 20%")) << run.Seen;
  const auto sent = std::chrono::steady_clock::now();
  run.Signal(SIGINT);
  run.Signal(SIGTERM);
  const int status = run.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(8));  // bounded
  ASSERT_TRUE(WIFSIGNALED(status)) << run.Seen;
  EXPECT_FALSE(std::filesystem::exists(Report));

  TKivprog history("history --db " + db + " --format json --job update");
  EXPECT_EQ(ExitOf(history.Wait()), 0) << history.Seen;
  const auto kept = nlohmann::json::parse(history.Seen, nullptr, false);
  ASSERT_TRUE(kept.is_object()) << history.Seen;
  EXPECT_EQ(kept["job"], "update");
  EXPECT_EQ(kept["verdict"], "interrupted");
  EXPECT_EQ(kept["failure"]["kind"], "interrupted");
  std::filesystem::remove(db);
}

// A reader that went away is no reason to lose the run: it goes to its end and writes its report.
TEST_F(Interrupted, AClosedPipeNeverEndsTheRun) {
  TKivprog run("test --simulate --json " + Report, true);
  EXPECT_EQ(ExitOf(run.Wait()), 0);
  const auto report = ReadReport(Report);
  EXPECT_EQ(report["verdict"], "passed");
  EXPECT_EQ(report["test"]["pins"].size(), 8u);  // this run's, not the earlier one
}

}  // namespace
