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

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "SerialLine.h"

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

TEST(PortHint, CausesInWordsAfterThePortName) {
  int master = -1;
  const std::string pty = Pty(master);
  const std::string group = GroupOf("/dev/null");
  const struct {
    std::string Port;
    TPortFailure Failure;
    std::optional<std::string> Hint;
    bool Window;
  } cases[] = {
      {"/dev/null",
       {ComText::Open, EACCES},
       "/dev/null: permission denied; on Linux add your user to the group that owns the port (" +
           group + " here) and log in again",
       true},
      {"/dev/ttyKIV9", {ComText::Open, ENOENT}, "/dev/ttyKIV9: no such port", false},
      {"/dev/null", {ComText::Open, ENOTTY}, "/dev/null: is not a serial port", false},
      {"/dev/ttyS0", {ComText::Open, EIO}, "/dev/ttyS0: no device answers behind it", false},
      {"/dev/ttyUSB0", {ComText::Read, EIO}, "/dev/ttyUSB0: disappeared (unplugged?)", false},
      {"/dev/ttyUSB0", {ComText::Write, EIO}, "/dev/ttyUSB0: disappeared (unplugged?)", false},
      {"/dev/tty",
       {ComText::Open, EBUSY},
       "/dev/tty: is the terminal this program runs in, not a programmer's port",
       true},
      {pty, {ComText::Open, EBUSY}, pty + ": in use by another program", true},
      {pty, {ComText::Lock, EBUSY}, pty + ": in use by another program", true},
      {"/dev/ttyUSB0", {ComText::Poll, EINTR}, std::nullopt, false},
      {"", {ComText::Open, ENOENT}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PortFailureHint(c.Port, c.Failure), c.Hint) << c.Port << " " << c.Failure.Step;
    EXPECT_EQ(WindowShowsPortHint(c.Failure), c.Window) << c.Failure.Step;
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
    hint = PortFailureHint(pty, TPortFailure{ComText::Open, EBUSY});
  }
  EXPECT_EQ(hint, expected);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(master);
}
