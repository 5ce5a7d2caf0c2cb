// The real programs on real time: kivprog over the termios line against kivprog-sim on a
// pseudo-terminal, both as installed, with nothing preloaded. The terminal has no modem lines and
// no break; the stand-in tells the test firmware's opening from the boot loader's by the rate.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "SimProcess.h"

namespace {

struct TResult {
  int Exit;
  nlohmann::json Report;
};

// Runs kivprog; the report comes through a file.
TResult Kivprog(const std::string& args) {
  // Named after the test: ctest runs tests side by side, and each run removes an earlier report.
  const std::string report = testing::TempDir() + "kivprog_report_" +
                             testing::UnitTest::GetInstance()->current_test_info()->name() +
                             ".json";
  std::filesystem::remove(report);
  const std::string cmd =
      std::string(KIV_PROG) + " " + args + " --json " + report + " >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  TResult r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, {}};
  std::ifstream f(report);
  if (f) r.Report = nlohmann::json::parse(f, nullptr, false);
  return r;
}

}  // namespace

TEST(EndToEnd, TestRunPassesAndFindsAStuckLine) {
  {
    kiv::test::TSimProcess sim(KIV_SIM, {});
    ASSERT_FALSE(sim.Path.empty());
    const TResult r = Kivprog("test --port " + sim.Path);
    EXPECT_EQ(r.Exit, 0);
    EXPECT_EQ(r.Report["status"], "OK");
    EXPECT_EQ(r.Report["programmer"]["version"], "v2.3");
    EXPECT_EQ(r.Report["test"]["readings"].size(), 23u);  // 21 line readings, supply, high voltage
  }
  {
    kiv::test::TSimProcess sim(KIV_SIM, {"supply=5", "low=MISO"});
    const TResult r = Kivprog("test --power 5 --port " + sim.Path);
    EXPECT_EQ(r.Exit, 1);
    EXPECT_EQ(r.Report["status"], "Errors found * Fehler gefunden");
    EXPECT_EQ(r.Report["test"]["pins"][6]["label"], "MISO: 0.0V/0.0V");
  }
}

TEST(EndToEnd, SilentProgrammerAndMissingPort) {
  kiv::test::TSimProcess sim(KIV_SIM, {"silence@A0"});
  const TResult r = Kivprog("test --port " + sim.Path);
  EXPECT_EQ(r.Exit, 2);
  EXPECT_EQ(r.Report["failure"]["text"],
            "Can't connect to Programmer\r\nVerbindung zum Programmer nicht "
            "m\xC3\xB6glich\r\nNO ANSWER");
  EXPECT_EQ(r.Report["failure"]["kind"], "no-answer");

  const TResult gone = Kivprog("test --port /dev/kivprog-no-such-port");
  EXPECT_EQ(gone.Exit, 2);
  EXPECT_EQ(gone.Report["failure"]["text"], "Unable to open com port (Error: 2)");
  EXPECT_EQ(gone.Report["failure"]["kind"], "port");
}

TEST(EndToEnd, UpdateWritesThenFindsItUpToDate) {
  kiv::test::TSimProcess sim(KIV_SIM, {});
  const TResult first = Kivprog("update --port " + sim.Path);
  EXPECT_EQ(first.Exit, 0);
  EXPECT_EQ(first.Report["update"]["written"], true);
  EXPECT_EQ(first.Report["update"]["blocks"], 74);
  EXPECT_EQ(first.Report["update"]["versionBefore"], "v4.6");
  EXPECT_EQ(first.Report["update"]["versionAfter"], "v4.7");

  // The stand-in keeps its flash: the second run finds the carried version.
  const TResult second = Kivprog("update --port " + sim.Path);
  EXPECT_EQ(second.Exit, 0);
  EXPECT_EQ(second.Report["update"]["written"], false);
  EXPECT_EQ(second.Report["update"]["upToDate"], true);
}

// The programmer is pulled off in the middle of a run: the run ends with the line's failure, and
// the next run on the port it comes back on works.
TEST(EndToEnd, UnpluggedInTheMiddleOfARun) {
  {
    kiv::test::TSimProcess sim(KIV_SIM, {"unplug@A3#5"});
    const TResult cut = Kivprog("test --port " + sim.Path);
    EXPECT_EQ(cut.Exit, 2);
    EXPECT_EQ(cut.Report["failure"]["text"], "ReadFile function failed (Error: 5)");
    const TResult back = Kivprog("test --port " + sim.NextPath());
    EXPECT_EQ(back.Exit, 0);
  }
  {
    kiv::test::TSimProcess sim(KIV_SIM, {"unplug@F9#30"});
    const TResult cut = Kivprog("update --port " + sim.Path);
    EXPECT_EQ(cut.Exit, 2);
    // The line's own text.
    EXPECT_EQ(cut.Report["failure"]["text"], "ReadFile function failed (Error: 5)");
    const TResult back = Kivprog("update --port " + sim.NextPath());
    EXPECT_EQ(back.Exit, 0);
    EXPECT_EQ(back.Report["update"]["written"], true);
  }
}

TEST(CommandLine, BadUsageExits64) {
  const char* cases[] = {"",
                         "frobnicate",
                         "test",
                         "test --port a --simulate",
                         "test --simulate --power 12",
                         "update --simulate --power 5",
                         "test --simulate=bogus",
                         "test --simulate --json",
                         "ports --port x",
                         "image --force"};
  for (const char* args : cases) {
    const std::string cmd = std::string(KIV_PROG) + " " + args + " >/dev/null 2>&1";
    const int status = std::system(cmd.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 64) << args;
  }
}

TEST(CommandLine, JsonOnStandardOutputStandsAlone) {
  const std::string out = testing::TempDir() + "kivprog_stdout.json";
  const std::string cmd =
      std::string(KIV_PROG) + " test --simulate=silence@A0 --json - >" + out + " 2>/dev/null";
  EXPECT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 2);
  std::ifstream f(out);
  const auto report = nlohmann::json::parse(f, nullptr, false);
  ASSERT_FALSE(report.is_discarded());
  EXPECT_EQ(report["status"], "ERROR");
  EXPECT_EQ(report["port"], "simulated");
  EXPECT_EQ(report["test"]["pins"].size(), 8u);
  EXPECT_TRUE(report["test"]["leds"].is_null());
}
