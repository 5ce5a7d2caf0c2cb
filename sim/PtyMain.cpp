// kivprog-sim: the programmer stand-in on a pseudo-terminal. It prints the path of the terminal to
// open, then answers there until it is stopped. A pseudo-terminal carries no break and no modem
// lines, so the rate the host sets decides which program answers: 1197440 baud the test
// firmware, 1066368 baud the boot loader.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <asm/termbits.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "Device.h"

namespace {

volatile std::sig_atomic_t Stop = 0;

void OnSignal(int) {
  Stop = 1;
}

const char* const Usage =
    "usage: kivprog-sim [--verbose] [SWITCH[,SWITCH...] ...]\n"
    "  Opens a pseudo-terminal, prints its path and answers there as a programmer would.\n"
    "  After an unplug fault the programmer comes back on a new terminal, whose path is printed.\n"
    "  --verbose  every request and line event on stderr\n";

std::int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The output rate the host last set on the terminal.
std::uint32_t RateOf(int fd) {
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) return 0;
  return t.c_ospeed;
}

bool WriteAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      pollfd pfd{fd, POLLOUT, 0};
      poll(&pfd, 1, 100);
      continue;
    }
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// A new pseudo-terminal, raw, its path printed for the host. We hold its other side open
// ourselves: that lets us read the host's rate and keeps the master readable while the host closes
// and reopens the port.
bool OpenTerminal(int& master, int& slave) {
  master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    std::perror("kivprog-sim: pseudo-terminal");
    return false;
  }
  const char* slaveName = ptsname(master);
  if (!slaveName) {
    std::perror("kivprog-sim: ptsname");
    return false;
  }
  const std::string slavePath = slaveName;
  slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    std::perror("kivprog-sim: open terminal");
    return false;
  }
  struct termios2 raw {};
  if (ioctl(slave, TCGETS2, &raw) == 0) {
    raw.c_iflag = 0;
    raw.c_oflag = 0;
    raw.c_lflag = 0;
    raw.c_cflag = (raw.c_cflag & ~CSIZE) | CS8 | CREAD | CLOCAL;
    ioctl(slave, TCSETS2, &raw);
  }
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  std::cout << slavePath << std::endl;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  kiv::sim::TConfig config;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::cout << Usage << kiv::sim::SwitchHelp();
      return 0;
    }
    if (a == "--verbose") {
      verbose = true;
      continue;
    }
    if (auto err = kiv::sim::ApplySwitches(config, a); !err.empty()) {
      std::cerr << "kivprog-sim: " << err << "\n" << Usage;
      return 64;
    }
  }

  int master = -1, slave = -1;
  if (!OpenTerminal(master, slave)) return 1;
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGPIPE, SIG_IGN);

  kiv::sim::TProgrammer device(config);
  std::size_t journalShown = 0;
  std::uint8_t buf[512];
  while (!Stop) {
    pollfd pfd{master, POLLIN, 0};
    const int r = poll(&pfd, 1, 100);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    const ssize_t n = read(master, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      // Nobody has the terminal open: wait for the host to come back.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    device.ModeFromRate(RateOf(slave));
    const std::int64_t now = NowMs();
    for (const auto& answer : device.Receive(buf, static_cast<std::size_t>(n), now)) {
      if (answer.DelayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(answer.DelayMs));
      if (!WriteAll(master, answer.Bytes.data(), answer.Bytes.size())) break;
    }
    if (device.UnplugRequested) {
      // Pulled off the port: the host's side hangs up. Plugged in again a moment later, the
      // programmer shows up as a new terminal, as a USB device does.
      device.UnplugRequested = false;
      close(slave);
      close(master);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (!OpenTerminal(master, slave)) return 1;
    }
    if (verbose) {
      for (; journalShown < device.Journal.size(); ++journalShown) {
        const auto& e = device.Journal[journalShown];
        std::fprintf(stderr, "%s %02X seq %u, %zu bytes\n", kiv::sim::EventName(e.Event), e.Value,
                     e.Sequence, e.Data.size());
      }
    }
  }
  close(slave);
  close(master);
  return 0;
}
