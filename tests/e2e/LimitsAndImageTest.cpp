// The files a line engineer hands kivprog - a limits table, a firmware image - and the downgrade
// policy, as a script meets them: refused before anything is sent, or used and recorded.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CarriedImage.h"
#include "Image.h"
#include "Limits.h"
#include "Sha256.h"
#include "SimProcess.h"
#include "TempDir.h"

using namespace kiv;

namespace {

struct TOutput {
  int Exit;
  std::string Out, Err;
};

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string Bytes(const std::vector<std::uint8_t>& v) {
  return {v.begin(), v.end()};
}

TOutput Kivprog(const test::TTempDir& dir, const std::string& args) {
  const std::string out = dir / "out", err = dir / "err";
  const std::string cmd = std::string("ASAN_OPTIONS=detect_leaks=0 ") + KIV_PROG + " " + args +
                          " >" + out + " 2>" + err;
  const int status = std::system(cmd.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(out), Slurp(err)};
}

// --trace shows every frame sent: none may be, when a file is refused.
bool NothingSent(const TOutput& r) {
  return r.Err.find("sent ") == std::string::npos &&
         r.Out.find("Connecting") == std::string::npos &&
         r.Err.find("Connecting") == std::string::npos;
}

}  // namespace

TEST(Image, TheCommandShowsTheImageAndWritesItOutToReadBackTheSame) {
  const test::TTempDir dir;
  const auto carried = CarriedImageBytes();
  const std::string sha = Sha256Hex(carried.data(), carried.size());
  const std::string record =
      "version:    v4.7\n"
      "info:       KIV-PROG FW 4.7\n"
      "size:       18920 bytes\n"
      "end offset: 27112 (0x69e8)\n"
      "blocks:     74\n"
      "sha256:     " +
      sha + "\n";
  const TOutput shown = Kivprog(dir, "image --write " + (dir / "fw.bin"));
  ASSERT_EQ(shown.Exit, 0) << shown.Err;
  EXPECT_EQ(shown.Out, "image:      carried (BIOS_4580)\n" + record +
                           "written:    " + (dir / "fw.bin") + "\n");
  EXPECT_EQ(Slurp(dir / "fw.bin"), Bytes(carried));

  // The written file is an image like the carried one, and an update writes it as it.
  const TOutput again = Kivprog(dir, "image --image " + (dir / "fw.bin") + " --sha256 " + sha);
  EXPECT_EQ(again.Exit, 0) << again.Err;
  EXPECT_EQ(again.Out, "image:      " + (dir / "fw.bin") + "\n" + record);
  const TOutput update = Kivprog(
      dir, "update --simulate --db '' --json - --image " + (dir / "fw.bin") + " --sha256 " + sha);
  EXPECT_EQ(update.Exit, 0) << update.Err;
  const auto report = nlohmann::json::parse(update.Out, nullptr, false);
  EXPECT_EQ(report["verdict"], "written");
  EXPECT_EQ(report["update"]["blocks"], 74);
}

// The image an update wrote is named by its SHA-256 in its report, the store, the history's
// table, JSON and JUnit, and the report, as the limits that judged a test are.
TEST(Image, TheImageAnUpdateWroteIsRecordedAndShown) {
  const test::TTempDir dir;
  const auto carried = CarriedImageBytes();
  const std::string sha = Sha256Hex(carried.data(), carried.size());
  const std::string db = dir / "runs.db";
  const TOutput update = Kivprog(dir, "update --simulate --json - --db " + db);
  ASSERT_EQ(update.Exit, 0) << update.Err;
  const auto report = nlohmann::json::parse(update.Out, nullptr, false);
  EXPECT_EQ(report["update"]["carried"]["sha256"], sha);
  // The test firmware's version is a test's; an update reads the firmware's.
  EXPECT_EQ(report["programmer"]["testFirmwareVersion"], nullptr);
  EXPECT_EQ(report["programmer"]["firmwareVersion"], report["update"]["versionBefore"]);

  const TOutput json = Kivprog(dir, "history --format json --db " + db);
  EXPECT_EQ(nlohmann::json::parse(json.Out, nullptr, false), report);
  const TOutput table = Kivprog(dir, "history --db " + db);
  EXPECT_NE(table.Out.find("  IMAGE  "), std::string::npos) << table.Out;
  EXPECT_NE(table.Out.find("  " + sha.substr(0, 12) + "  "), std::string::npos) << table.Out;
  const TOutput junit = Kivprog(dir, "history --format junit --db " + db);
  EXPECT_NE(junit.Out.find("<property name=\"imageSha256\" value=\"" + sha + "\"/>"),
            std::string::npos)
      << junit.Out;
  ASSERT_EQ(Kivprog(dir, "report --html " + (dir / "r.html") + " --db " + db).Exit, 0);
  EXPECT_NE(
      Slurp(dir / "r.html").find("<td title=\"" + sha + "\">image " + sha.substr(0, 12) + "</td>"),
      std::string::npos);
}

// Every bad image is refused as bad usage with its reason, before the port is opened.
TEST(Image, ABadImageExits64AndNothingIsSent) {
  const test::TTempDir dir;
  const auto carried = CarriedImageBytes();
  auto otherVersion = carried;
  TBiosInfo info = UnscrambleRecord(otherVersion.data(), otherVersion.size());
  info.Version = 0xFF;
  ScrambleRecord(otherVersion.data(), otherVersion.size(), info);
  auto damaged = carried;
  damaged[5000] ^= 0x40;
  WriteFile(dir / "short.bin", Bytes({carried.begin(), carried.begin() + 100}));
  WriteFile(dir / "erased-version.bin", Bytes(otherVersion));
  WriteFile(dir / "damaged.bin", Bytes(damaged));
  WriteFile(dir / "good.bin", Bytes(carried));
  const struct {
    std::string Args;
    std::string Reason;
  } cases[] = {
      {"--image " + (dir / "short.bin"),
       dir / "short.bin" + ": 100 bytes are too short for an image"},
      {"--image " + (dir / "erased-version.bin"),
       dir / "erased-version.bin" + ": its record's version 0xFF is no firmware version"},
      {"--image " + (dir / "damaged.bin"), dir / "damaged.bin" + ": its CRC is "},
      {"--image " + (dir / "good.bin") + " --sha256 " + std::string(64, 'e'),
       dir / "good.bin" + ": its SHA-256 is "},
      {"--image " + (dir / "missing.bin"),
       dir / "missing.bin" + ": no such file, or it cannot be read"},
      {"--image " + dir.Path.string(), dir.Path.string() + ": not an image"},
  };
  for (const auto& c : cases) {
    // A port that does not exist would end the run with 2 once tried.
    for (const std::string& where :
         {std::string("--simulate --trace"), std::string("--port /dev/kivprog-no-such-port")}) {
      const TOutput r = Kivprog(dir, "update " + where + " --db '' " + c.Args);
      EXPECT_EQ(r.Exit, 64) << c.Args << "\n" << r.Err;
      EXPECT_EQ(r.Err.rfind("kivprog: " + c.Reason, 0), 0u) << r.Err;
      EXPECT_NE(r.Err.find("nothing is written"), std::string::npos) << r.Err;
      EXPECT_TRUE(NothingSent(r)) << r.Err;
    }
  }
  // A hash that is none, or without its file, is a wrong command line.
  EXPECT_EQ(Kivprog(dir, "update --simulate --sha256 abc --image " + (dir / "good.bin")).Exit, 64);
  EXPECT_EQ(Kivprog(dir, "update --simulate --sha256 " + std::string(64, 'e')).Exit, 64);
}

TEST(Limits, AFileThatCannotJudgeExits64BeforeAnyPort) {
  const test::TTempDir dir;
  WriteFile(dir / "bad.ini", "[limits]\nname = x\nversion = 1\n[supply 3.3]\nvoltage = 3.3\n");
  const TOutput r = Kivprog(dir, "test --simulate --trace --db '' --limits " + (dir / "bad.ini"));
  EXPECT_EQ(r.Exit, 64);
  EXPECT_EQ(r.Err, "kivprog: " + (dir / "bad.ini") +
                       ":5: voltage in [supply 3.3] must be a whole number of centivolts from 0 "
                       "to 65535, not '3.3'\n");
  EXPECT_TRUE(NothingSent(r));
  const TOutput station = Kivprog(
      dir, "station --watch " + dir.Path.string() + " --db '' --limits " + (dir / "none.ini"));
  EXPECT_EQ(station.Exit, 64);
  EXPECT_EQ(station.Err,
            "kivprog: " + (dir / "none.ini") + ": no such file, or it cannot be read\n");
}

// Which limits judged a run is in its report, in the store, in the history and in the report.
TEST(Limits, TheLimitsThatJudgedARunAreRecordedAndShown) {
  const test::TTempDir dir;
  TLimitTable wide = BuiltInLimits();
  wide.Id = {"line 3", "2026-12", ""};
  wide.Supplies[0].Tolerance = 40;
  const std::string text = LimitsText(wide);
  WriteFile(dir / "wide.ini", text);
  const std::string sha = Sha256Hex(text);
  const std::string db = dir / "runs.db";

  // 3.70 V fails the built-in window and passes the file's.
  EXPECT_EQ(Kivprog(dir, "test --simulate=vcc=370 --db " + db).Exit, 1);
  const TOutput judged = Kivprog(
      dir, "test --simulate=vcc=370 --json - --db " + db + " --limits " + (dir / "wide.ini"));
  EXPECT_EQ(judged.Exit, 0) << judged.Err;
  const auto report = nlohmann::json::parse(judged.Out, nullptr, false);
  const nlohmann::json limits = {{"name", "line 3"}, {"version", "2026-12"}, {"sha256", sha}};
  EXPECT_EQ(report["test"]["limits"], limits);
  EXPECT_EQ(report["test"]["supply"]["tolerance"], 40);
  EXPECT_EQ(report["programmer"]["testFirmwareVersion"], report["programmer"]["version"]);
  EXPECT_EQ(report["programmer"]["firmwareVersion"], nullptr);

  const TOutput history = Kivprog(dir, "history --db " + db);
  EXPECT_NE(history.Out.find("LIMITS"), std::string::npos) << history.Out;
  EXPECT_NE(history.Out.find("line 3 2026-12 (" + sha.substr(0, 12) + ")"), std::string::npos)
      << history.Out;
  EXPECT_NE(history.Out.find("built-in 1 (" + BuiltInLimits().Id.Sha256.substr(0, 12) + ")"),
            std::string::npos)
      << history.Out;
  const TOutput junit = Kivprog(dir, "history --format junit --db " + db);
  EXPECT_NE(junit.Out.find("<property name=\"limitsSha256\" value=\"" + sha + "\"/>"),
            std::string::npos);
  const TOutput json = Kivprog(dir, "history --format json --db " + db);
  const auto newest =
      nlohmann::json::parse(json.Out.substr(0, json.Out.find('\n')), nullptr, false);
  EXPECT_EQ(newest, report);

  ASSERT_EQ(Kivprog(dir, "report --html " + (dir / "r.html") + " --db " + db).Exit, 0);
  const std::string html = Slurp(dir / "r.html");
  EXPECT_NE(html.find("<td title=\"" + sha + "\">line 3 2026-12 (" + sha.substr(0, 12) + ")</td>"),
            std::string::npos);
}

// Against the stand-in over its terminal: a programmer with newer firmware is left alone with
// --no-downgrade, and written back to the older image without it, as the console says.
TEST(Update, NoDowngradeLeavesANewerProgrammerAlone) {
  const test::TTempDir dir;
  test::TSimProcess sim(KIV_SIM, {"fwversion=48"});
  ASSERT_FALSE(sim.Path.empty());
  const std::string db = dir / "runs.db";
  const TOutput kept = Kivprog(dir, "update --no-downgrade --json " + (dir / "kept.json") +
                                        " --db " + db + " --port " + sim.Path);
  EXPECT_EQ(kept.Exit, 0) << kept.Err;
  EXPECT_NE(kept.Out.find("firmware v4.8, newer than the image's v4.7: left as it is, nothing "
                          "written (--no-downgrade)\n"),
            std::string::npos)
      << kept.Out;
  const auto report = nlohmann::json::parse(Slurp(dir / "kept.json"), nullptr, false);
  EXPECT_EQ(report["verdict"], "newer-kept");
  EXPECT_EQ(report["update"]["written"], false);
  EXPECT_EQ(report["update"]["blocks"], 0);
  EXPECT_EQ(report["update"]["versionBefore"], "v4.8");
  EXPECT_EQ(Kivprog(dir, "history --verdict newer-kept --db " + db).Out.find("newer-kept") !=
                std::string::npos,
            true);

  // The stand-in still runs v4.8: without the policy it is written back, and the console says so.
  const TOutput written = Kivprog(dir, "update --db '' --port " + sim.Path);
  EXPECT_EQ(written.Exit, 0) << written.Err;
  EXPECT_NE(written.Out.find("the programmer ran v4.8, newer than the image's v4.7, and was "
                             "written back to the older v4.7"),
            std::string::npos)
      << written.Out;
  EXPECT_NE(written.Out.find("firmware v4.8 -> v4.7\n"), std::string::npos) << written.Out;
}
