// The workbench program's command line: its options as parsed, and the program started with them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "TempDir.h"
#include "ToolOptions.h"

namespace kiv {
namespace {

using test::ReadText;
using test::TTempDir;

TEST(ToolOptions, Parsing) {
  using A = TToolOptions;
  struct Case {
    std::vector<std::string> Args;
    A::TAction Action;
    std::optional<std::string> Simulate;
    std::string Error;
  };
  const Case cases[] = {
      {{}, A::Run, std::nullopt, ""},
      {{"4262315"}, A::Run, std::nullopt, ""},  // plain arguments are the hidden start's
      {{"-"}, A::Run, std::nullopt, ""},
      {{"--simulate"}, A::Run, "", ""},
      {{"--simulate=low=MISO,hv=1", "COM3"}, A::Run, "low=MISO,hv=1", ""},
      {{"--help"}, A::Help, std::nullopt, ""},
      {{"-h"}, A::Help, std::nullopt, ""},
      {{"--version", "--help"}, A::Version, std::nullopt, ""},
      // Before Qt has taken its options, help still wins over what looks unknown.
      {{"-platform", "offscreen", "--help"}, A::Help, std::nullopt, "unknown option -platform"},
      {{"-platform", "offscreen"}, A::UsageError, std::nullopt, "unknown option -platform"},
      {{"--bogus", "--simulate"}, A::UsageError, "", "unknown option --bogus"},
      {{"--simulatex"}, A::UsageError, std::nullopt, "unknown option --simulatex"},
      {{"--simulate", "--simulate=x"}, A::UsageError, "x", "--simulate given twice"},
  };
  for (const Case& c : cases) {
    const TToolOptions o = ParseToolOptions(c.Args);
    const std::string name = c.Args.empty() ? "(none)" : c.Args[0];
    EXPECT_EQ(o.Action, c.Action) << name;
    EXPECT_EQ(o.Simulate, c.Simulate) << name;
    EXPECT_EQ(o.Error, c.Error) << name;
  }
}

// The program started in folder with args; stdout and stderr land in files there.
class TProgram {
 public:
  TProgram(const std::string& exe, const std::string& folder, const std::vector<std::string>& args,
           bool withDisplay = true)
      : Folder(folder) {
    Pid = fork();
    if (Pid == 0) {
      if (chdir(folder.c_str()) != 0) _exit(126);
      if (!withDisplay)
        for (const char* v : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
          unsetenv(v);
      dup2(open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644), STDOUT_FILENO);
      dup2(open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644), STDERR_FILENO);
      std::vector<char*> argv{const_cast<char*>(exe.c_str())};
      for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(exe.c_str(), argv.data());
      _exit(127);
    }
  }
  ~TProgram() {
    if (Pid > 0) {
      kill(Pid, SIGKILL);
      waitpid(Pid, nullptr, 0);
    }
  }

  // The exit status, or -1 when a signal ended it.
  int Wait() {
    int status = 0;
    waitpid(Pid, &status, 0);
    Pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Waits until the program catches SIGTERM: from then on it ends as the close box would.
  bool CatchesTerm() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      std::ifstream status("/proc/" + std::to_string(Pid) + "/status");
      for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0 &&
            std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1)))
          return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void Terminate() { kill(Pid, SIGTERM); }

  std::string Out() const { return ReadText(Folder + "/out.txt"); }
  std::string Err() const { return ReadText(Folder + "/err.txt"); }

 private:
  pid_t Pid = -1;
  std::string Folder;
};

TEST(ToolCommandLine, HelpVersionAndUsageErrors) {
  struct Case {
    std::vector<std::string> Args;
    bool WithDisplay;
    int Exit;
    std::string Out, Err;  // a part of each
  };
  const Case cases[] = {
      // Answered before a display is looked for.
      {{"--help"},
       false,
       0,
       "usage: Kiv_Tool_ [--simulate[=SWITCH,...]] [--help] [--version]\n",
       ""},
      {{"-platform", "offscreen", "-h"}, false, 0, "fwversion=N", ""},
      {{"--version"}, false, 0, std::string("Kiv_Tool_ ") + KIV_VERSION + "\n", ""},
      {{"--bogus"},
       true,
       64,
       "",
       "Kiv_Tool_: unknown option --bogus\n"
       "usage: Kiv_Tool_ [--simulate[=SWITCH,...]] [--help] [--version]\n"},
      {{"-platform", "offscreen", "-x"}, true, 64, "", "unknown option -x"},
      {{"--simulate=late@ZZ"}, true, 64, "", "unknown simulation switch: late@ZZ"},
      {{"--simulate", "--simulate"}, true, 64, "", "--simulate given twice"},
  };
  for (const Case& c : cases) {
    TTempDir dir;
    TProgram program(KIV_TOOL, dir.Path.string(), c.Args, c.WithDisplay);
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
    TProgram program(exe, dir.Path.string(), c.Args);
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
