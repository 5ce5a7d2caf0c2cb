// Kiv_Station as a user starts it: what it answers without a display, and a kill that ends it
// the way its close box does.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ChildProgram.h"
#include "TempDir.h"

namespace kiv {
namespace {

using test::ReadText;
using test::TChildProgram;
using test::TTempDir;

TEST(StationCommandLine, AnsweredWithoutADisplay) {
  struct Case {
    std::vector<std::string> Args;
    int Exit;
    std::string Out, Err;  // a part of each
  };
  const Case cases[] = {
      {{"--help"}, 0, "usage: Kiv_Station ", ""},
      {{"-platform", "offscreen", "-h"}, 0, "fwversion=N", ""},  // the stand-in's switches
      {{"--version"}, 0, std::string("Kiv_Station ") + KIV_VERSION + "\n", ""},
      {{"--bogus"}, 64, "", "Kiv_Station: unknown option --bogus\nusage: Kiv_Station "},
      {{"-display", ":99", "--watch"}, 64, "", "Kiv_Station: --watch needs DIR|PATTERN\n"},
      {{"--simulate", "--simulate=late@ZZ"}, 64, "", "unknown simulation switch: late@ZZ\n"},
      {{"--bundle", "b.kivb"},
       64,
       "",
       "Kiv_Station: --bundle needs the keys a bundle may be signed by"},
      {{"--trust", "nowhere.pub"}, 64, "", "nowhere.pub: no such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Args.back());
    TTempDir dir;
    TChildProgram program(KIV_STATION, dir.Path.string(), c.Args, false);
    EXPECT_EQ(program.Wait(), c.Exit);
    EXPECT_NE(program.Out().find(c.Out), std::string::npos) << program.Out();
    EXPECT_NE(program.Err().find(c.Err), std::string::npos) << program.Err();
  }
}

// SIGTERM closes the window as its close box would: the station's choices are written into the
// workbench's settings file beside it, whose own keys stay.
TEST(StationCommandLine, EndsOnSigtermWithItsSettingsWritten) {
  TTempDir dir;
  const std::string exe = dir / "Kiv_Station";
  std::filesystem::copy_file(KIV_STATION, exe);
  std::filesystem::create_directory(dir.Path / "ports");
  test::WriteText(dir / "Kiv-Tool.ini", "[CONFIG]\nComPort=COM3\n");
  TChildProgram program(exe, dir.Path.string(), {"--watch", dir / "ports", "--start"});
  ASSERT_TRUE(program.CatchesTerm());
  program.Terminate();
  EXPECT_EQ(program.Wait(), 0) << program.Err();
  const std::string ini = ReadText(dir / "Kiv-Tool.ini");
  EXPECT_NE(ini.find("[STATION]"), std::string::npos) << ini;
  EXPECT_NE(ini.find("Watch=" + (dir / "ports")), std::string::npos) << ini;
  EXPECT_NE(ini.find("Watching=1"), std::string::npos) << ini;
  EXPECT_NE(ini.find("ComPort=COM3"), std::string::npos) << ini;
}

}  // namespace
}  // namespace kiv
