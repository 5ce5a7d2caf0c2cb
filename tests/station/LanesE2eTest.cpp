// kivprog with several ports at once against kivprog-sim on pseudo-terminals, on real time.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "SimProcess.h"
#include "TempDir.h"

namespace {

struct TResult {
  int Exit;
  std::string Output;
  nlohmann::json Report;
};

TResult Kivprog(const std::string& args) {
  kiv::test::TTempDir dir;
  const std::string cmd = std::string("LD_PRELOAD=") + KIV_SHIM +
                          " ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 " + KIV_PROG +
                          " " + args + " --json " + (dir / "report.json") + " >" +
                          (dir / "out.txt") + " 2>&1";
  const int status = std::system(cmd.c_str());
  TResult r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, kiv::test::ReadText(dir / "out.txt"), {}};
  std::ifstream f(dir / "report.json");
  if (f) r.Report = nlohmann::json::parse(f, nullptr, false);
  return r;
}

}  // namespace

TEST(LanesEndToEnd, ThreePortsAtOnceOneReportEachWorstExit) {
  kiv::test::TSimProcess upToDate(KIV_SIM, {"fwversion=47", "serial=KP-1"});
  kiv::test::TSimProcess silent(KIV_SIM, {"silence@F2"});
  ASSERT_FALSE(upToDate.Path.empty());
  const TResult r = Kivprog("update --port " + upToDate.Path + " --port " + silent.Path +
                            " --port /dev/kivprog-no-such-port");
  EXPECT_EQ(r.Exit, 2) << r.Output;
  ASSERT_EQ(r.Report["lanes"].size(), 3u) << r.Output;
  EXPECT_EQ(r.Report["lanes"][0]["port"], upToDate.Path);
  EXPECT_EQ(r.Report["lanes"][0]["verdict"], "PASS");
  EXPECT_EQ(r.Report["lanes"][0]["serial"], "KP-1");
  EXPECT_EQ(r.Report["lanes"][1]["error"], "KIV-PROG not found");
  EXPECT_EQ(r.Report["lanes"][2]["error"], "Unable to open com port (Error: 2)");
  EXPECT_EQ(r.Report["exitStatus"], 2);
  EXPECT_NE(r.Output.find("[" + upToDate.Path + "] INFO: Firmware is up to date\n"),
            std::string::npos)
      << r.Output;
  EXPECT_NE(r.Output.find("[/dev/kivprog-no-such-port] ERROR: Unable to open com port"),
            std::string::npos);
}

TEST(LanesEndToEnd, OnePortTwiceIsRefused) {
  kiv::test::TSimProcess sim(KIV_SIM, {});
  const TResult r = Kivprog("test --port " + sim.Path + " --port " + sim.Path);
  EXPECT_EQ(r.Exit, 64);
  EXPECT_NE(r.Output.find("kivprog: port " + sim.Path + " is given twice"), std::string::npos)
      << r.Output;
}
