// The workbench program's command line, the program started with it (how the options are read
// is the options' own test's).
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

TEST(ToolCommandLine, HelpVersionAndUsageErrors) {
  struct Case {
    std::vector<std::string> Args;
    bool WithDisplay;
    int Exit;
    std::string Out, Err;  // a part of each
  };
  const Case cases[] = {
      // Every answer comes before a display is looked for: none is needed.
      {{"--help"},
       false,
       0,
       "usage: Kiv_Tool_ [--port NAME] [--simulate[=SWITCH,...]] [--version]\n",
       ""},
      {{"-platform", "offscreen", "-h"}, false, 0, "fwversion=N", ""},
      {{"--version"}, false, 0, std::string("Kiv_Tool_ ") + KIV_VERSION + "\n", ""},
      {{"--bogus"},
       false,
       64,
       "",
       "Kiv_Tool_: unknown option --bogus\n"
       "usage: Kiv_Tool_ [--port NAME] [--simulate[=SWITCH,...]] [--version]\n"},
      {{"-platform", "offscreen", "-x"}, false, 64, "", "unknown option -x"},
      {{"--simulate=late@ZZ"}, false, 64, "", "unknown simulation switch: late@ZZ"},
      {{"--simulate", "--simulate"}, false, 64, "", "--simulate given more than once"},
      // With a display, the same answer.
      {{"--bogus"}, true, 64, "", "Kiv_Tool_: unknown option --bogus\n"},
  };
  for (const Case& c : cases) {
    TTempDir dir;
    TChildProgram program(KIV_TOOL, dir.Path.string(), c.Args, c.WithDisplay);
    EXPECT_EQ(program.Wait(), c.Exit) << c.Args.back();
    EXPECT_NE(program.Out().find(c.Out), std::string::npos) << c.Args.back() << program.Out();
    EXPECT_NE(program.Err().find(c.Err), std::string::npos) << c.Args.back() << program.Err();
  }
}

// Started and ended with SIGTERM (as the close box ends it: the settings are written). The hidden
// start option counts the arguments as the program got them, Qt's own included; the stand-in's
// port is chosen when the stored one is not there.
TEST(ToolCommandLine, StartsAsTheArgumentsSay) {
  struct Case {
    std::vector<std::string> Args;
    bool Copied;
    std::string PortWritten;  // empty: whatever ports the machine has decide
  };
  const Case cases[] = {
      {{"4262315"}, true, ""},
      {{"-platform", "offscreen", "4262315"}, false, ""},
      {{"--simulate"}, false, "Simulator"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Args.back() + " of " + std::to_string(c.Args.size()));
    TTempDir dir;
    const std::string exe = dir / "Kiv_Tool_";
    std::filesystem::copy_file(KIV_TOOL, exe);
    std::filesystem::create_directory(dir.Path / "dist");
    test::WriteText(dir / "Kiv-Tool.ini", "[CONFIG]\nComPort=COM77\n");
    TChildProgram program(exe, dir.Path.string(), c.Args);
    ASSERT_TRUE(program.CatchesTerm());
    program.Terminate();
    EXPECT_EQ(program.Wait(), 0) << program.Err();
    EXPECT_EQ(std::filesystem::exists(dir.Path / "dist" / "Kiv_Tool_475.exe"), c.Copied);
    const std::string ini = ReadText(dir / "Kiv-Tool.ini");
    EXPECT_NE(ini.find("Version=KIV-PROG Tool v4.7.5"), std::string::npos) << ini;
    if (!c.PortWritten.empty()) {
      EXPECT_NE(ini.find("ComPort=" + c.PortWritten + "\n"), std::string::npos) << ini;
    }
  }
}

}  // namespace
}  // namespace kiv
