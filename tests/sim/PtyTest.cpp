// kivprog-sim on a pseudo-terminal, on real time: its link, and a programmer that is unplugged and
// plugged in again, as a station watching a folder sees it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <asm/termbits.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include "SimProcess.h"
#include "TempDir.h"

namespace kiv::test {
namespace {

constexpr auto Patience = std::chrono::seconds(10);  // sanitizer builds start slowly

bool Eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + Patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string Target(const std::string& link) {
  std::error_code ec;
  return std::filesystem::read_symlink(link, ec).string();
}

bool Exists(const std::string& link) {
  return std::filesystem::is_symlink(std::filesystem::symlink_status(link));
}

// Opens the port through path at the test firmware's rate, as a host would.
int OpenPort(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fd;
  struct termios2 t {};
  ioctl(fd, TCGETS2, &t);
  t.c_iflag = t.c_oflag = t.c_lflag = 0;
  t.c_cflag = (t.c_cflag & ~(CBAUD | CSIZE)) | BOTHER | CS8 | CREAD | CLOCAL;
  t.c_ispeed = t.c_ospeed = 1197440;
  ioctl(fd, TCSETS2, &t);
  return fd;
}

// Sends the identification request and reads the answer's bytes.
std::vector<std::uint8_t> Identify(int fd) {
  const std::uint8_t request[] = {0x1B, 0x01, 0x00, 0x00, 0xA0, 0x0E, 0xB4};
  if (write(fd, request, sizeof request) != sizeof request) return {};
  std::vector<std::uint8_t> answer;
  Eventually([&] {
    std::uint8_t buf[64];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) answer.insert(answer.end(), buf, buf + n);
    return answer.size() >= 27;
  });
  return answer;
}

// Ends the stand-in with signal; its exit status.
int End(TSimProcess& sim, int signal) {
  kill(sim.Pid, signal);
  int status = 0;
  waitpid(sim.Pid, &status, 0);
  sim.Pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PtyFront, TheLinkLeadsToTheProgrammerWhileItIsPluggedIn) {
  TTempDir dir;
  const std::string link = dir / "ttyKIV0";
  TSimProcess sim(KIV_SIM, {"--link", link, "--unplug-after", "300", "--replug-after=200"});
  ASSERT_FALSE(sim.Path.empty());
  EXPECT_EQ(Target(link), sim.Path);

  // A host on the link: the programmer answers there.
  const int host = OpenPort(link);
  ASSERT_GE(host, 0);
  const auto answer = Identify(host);
  ASSERT_EQ(answer.size(), 27u);
  EXPECT_EQ(answer[0], 0x1B);
  EXPECT_EQ(answer[6], 23);  // the test firmware's version

  // Unplugged on time: the link goes, the host's port hangs up.
  EXPECT_TRUE(Eventually([&] { return !Exists(link); }));
  pollfd pfd{host, POLLIN, 0};
  EXPECT_EQ(poll(&pfd, 1, 1000), 1);
  EXPECT_TRUE(pfd.revents & POLLHUP);
  // Back on a new terminal (the host still holds the old one), under the same link.
  const std::string second = sim.NextPath();
  EXPECT_NE(second, sim.Path);
  EXPECT_EQ(Target(link), second);
  close(host);

  // Unplugged at once by SIGUSR1.
  kill(sim.Pid, SIGUSR1);
  EXPECT_TRUE(Eventually([&] { return !Exists(link); }));
  const std::string third = sim.NextPath();
  EXPECT_FALSE(third.empty());
  EXPECT_EQ(Target(link), third);
  EXPECT_EQ(End(sim, SIGTERM), 0);
  EXPECT_FALSE(Exists(link));
}

TEST(PtyFront, EndingOrAStaleLinkLeavesNothingBehind) {
  for (const int signal : {SIGTERM, SIGINT}) {
    TTempDir dir;
    const std::string link = dir / "ttyKIV0";
    std::filesystem::create_symlink("/dev/null", link);  // an earlier run's, never removed
    TSimProcess sim(KIV_SIM, {"--link=" + link});
    EXPECT_EQ(Target(link), sim.Path) << signal;
    EXPECT_EQ(End(sim, signal), 0) << signal;
    EXPECT_FALSE(Exists(link)) << signal;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path),
                            std::filesystem::directory_iterator()),
              0)
        << signal;
  }
}

TEST(PtyFront, RefusesToReplaceWhatIsNotALinkAndBadOptions) {
  TTempDir dir;
  const std::string file = dir / "ttyKIV0";
  WriteText(file, "mine");
  struct Case {
    std::vector<std::string> Args;
    int Exit;
  };
  const Case cases[] = {
      {{"--link", file}, 1},       {{"--link"}, 64},  {{"--unplug-after", "soon"}, 64},
      {{"--replug-after=-5"}, 64}, {{"--bogus"}, 64}, {{"--version"}, 0},
  };
  for (const Case& c : cases) {
    TSimProcess sim(KIV_SIM, c.Args);
    int status = 0;
    waitpid(sim.Pid, &status, 0);
    sim.Pid = -1;
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.Exit) << c.Args[0];
  }
  EXPECT_EQ(ReadText(file), "mine");
}

}  // namespace
}  // namespace kiv::test
