// The causes of port failures in words, on POSIX systems.
#include "PortHint.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

using namespace kiv;

namespace {

std::string Pty(int& master) {
  master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) std::abort();
  return ptsname(master);
}

std::string GroupOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {};
  const group* g = getgrgid(st.st_gid);
  return g ? g->gr_name : "";
}

}  // namespace

TEST(PortHint, FailureTextsReadBack) {
  const struct {
    const char* Text;
    std::optional<int> Code;
  } cases[] = {
      {"Unable to open com port (Error: 13)", 13},
      {"ReadFile function failed (Error: 5)", 5},
      {"Can't connect to Programmer\r\nVerbindung\r\nUnable to open com port (Error: 2)", 2},
      {"Can't connect to Programmer\r\nNO ANSWER", std::nullopt},
      {"Port Not Open", std::nullopt},
      {"Unable to open com port (Error: x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto f = ParsePortFailure(c.Text);
    EXPECT_EQ(f ? std::optional(f->Code) : std::nullopt, c.Code) << c.Text;
  }
  EXPECT_EQ(ParsePortFailure("Unable to lock com port (Error: 16)")->Step,
            "Unable to lock com port");
}

TEST(PortHint, CausesInWordsAfterThePortName) {
  int master = -1;
  const std::string pty = Pty(master);
  const std::string group = GroupOf("/dev/null");
  const struct {
    std::string Port;
    std::string Text;
    std::optional<std::string> Hint;
    bool Window;
  } cases[] = {
      {"/dev/null", "Unable to open com port (Error: 13)",
       "/dev/null: permission denied; on Linux add your user to the group that owns the port (" +
           group + " here) and log in again",
       true},
      {"/dev/ttyKIV9", "Unable to open com port (Error: 2)", "/dev/ttyKIV9: no such port", false},
      {"/dev/null", "Unable to open com port (Error: 25)", "/dev/null: is not a serial port",
       false},
      {"/dev/ttyS0", "Unable to open com port (Error: 5)",
       "/dev/ttyS0: no device answers behind it", false},
      {"/dev/ttyUSB0", "ReadFile function failed (Error: 5)",
       "/dev/ttyUSB0: disappeared (unplugged?)", false},
      {"/dev/ttyUSB0", "WriteFile function failed (Error: 5)",
       "/dev/ttyUSB0: disappeared (unplugged?)", false},
      {"/dev/tty", "Unable to open com port (Error: 16)",
       "/dev/tty: is the terminal this program runs in, not a programmer's port", true},
      {pty, "Unable to open com port (Error: 16)", pty + ": in use by another program", true},
      {pty, "Can't connect to Programmer\r\nNO ANSWER", std::nullopt, false},
      {"", "Unable to open com port (Error: 2)", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PortFailureHint(c.Port, c.Text), c.Hint) << c.Port << " " << c.Text;
    EXPECT_EQ(WindowShowsPortHint(c.Text), c.Window) << c.Text;
  }
  close(master);
}

TEST(PortHint, BusyNamesTheProcessThatHoldsThePort) {
  int master = -1;
  const std::string pty = Pty(master);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, pty.c_str(), O_RDWR | O_NOCTTY, 0);
  char sleep[] = "sleep", seconds[] = "30";
  char* argv[] = {sleep, seconds, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, "sleep", &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  // The child opens the port on its own time.
  std::optional<std::string> hint;
  const std::string expected = pty + ": in use by process " + std::to_string(pid) + " (sleep)";
  for (int i = 0; i < 200 && hint != expected; ++i) {
    usleep(10'000);
    hint = PortFailureHint(pty, "Unable to open com port (Error: 16)");
  }
  EXPECT_EQ(hint, expected);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(master);
}
