// kivprog-sim: the programmer stand-in on a pseudo-terminal. It prints the path of the terminal to
// open, then answers there until it is stopped. A pseudo-terminal carries no break and no modem
// lines, so the rate the host sets decides which program answers: 1197440 baud the test
// firmware, 1066368 baud the boot loader.
//
// With --link it also keeps a symbolic link to its terminal, as a device manager keeps a stable
// name for a USB serial port; unplugging removes the link with the terminal and plugging in again
// makes it anew, so whatever watches a folder for programmers sees them come and go.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asm/termbits.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "Device.h"
#include "ProgramVersion.h"

namespace {

constexpr int UsageExit = 64;
constexpr int DefaultReplugMs = 500;
constexpr int PollMs = 100;
constexpr int JournalPollMs = 2;

volatile std::sig_atomic_t Stop = 0;
volatile std::sig_atomic_t UnplugNow = 0;

void OnStop(int) {
  Stop = 1;
}

void OnUnplug(int) {
  UnplugNow = 1;
}

const char* const Usage =
    "usage: kivprog-sim [--verbose] [--journal FILE] [--link PATH] [--unplug-after MS]\n"
    "                   [--replug-after MS] [SWITCH[,SWITCH...] ...]\n"
    "       kivprog-sim --version | --help\n"
    "  Opens a pseudo-terminal, prints its path and answers there as a programmer would.\n"
    "  --verbose          every request and line event on stderr\n"
    "  --journal FILE     each rate the host sets and each request, with the milliseconds since\n"
    "                     the start: \"MS rate N\", \"MS request XX\"; the rate is looked at "
    "every\n"
    "                     2 ms\n"
    "  --link PATH        keep a symbolic link PATH to the terminal while the programmer is\n"
    "                     plugged in; removed when it is unplugged and when the stand-in ends\n"
    "  --unplug-after MS  unplug the programmer MS milliseconds after the start (SIGUSR1 does so\n"
    "                     at any time)\n"
    "  --replug-after MS  an unplugged programmer comes back on a new terminal after MS\n"
    "                     milliseconds (500), whose path is printed; so does one pulled off by\n"
    "                     the unplug fault\n"
    "  SIGTERM or SIGINT end it.\n";

struct TOptions {
  bool Verbose = false;
  std::string Journal;
  std::string Link;
  std::optional<int> UnplugAfterMs;
  int ReplugAfterMs = DefaultReplugMs;
  kiv::sim::TConfig Config;
};

bool ParseMs(const std::string& text, int& ms) {
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < 0 || v > 24L * 3600 * 1000) return false;
  ms = static_cast<int>(v);
  return true;
}

// Returns an error text, empty when the arguments are fine; help is set for --help, version for
// --version.
std::string ParseArguments(int argc, char** argv, TOptions& o, bool& help, bool& version) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::optional<std::string> value;
    if (a.rfind("--", 0) == 0) {
      if (const auto eq = a.find('='); eq != std::string::npos) {
        value = a.substr(eq + 1);
        a.resize(eq);
      }
    }
    const auto takeValue = [&]() -> std::optional<std::string> {
      if (value) return value;
      if (i + 1 < argc) return std::string(argv[++i]);
      return std::nullopt;
    };
    if (a == "-h" || a == "--help") {
      help = true;
    } else if (a == "--version") {
      version = true;
    } else if (a == "--verbose") {
      o.Verbose = true;
    } else if (a == "--journal") {
      const auto v = takeValue();
      if (!v || v->empty()) return "--journal needs a file";
      o.Journal = *v;
    } else if (a == "--link") {
      const auto v = takeValue();
      if (!v || v->empty()) return "--link needs a path";
      o.Link = *v;
    } else if (a == "--unplug-after" || a == "--replug-after") {
      const auto v = takeValue();
      int ms = 0;
      if (!v || !ParseMs(*v, ms)) return a + " needs a time in milliseconds";
      if (a == "--unplug-after")
        o.UnplugAfterMs = ms;
      else
        o.ReplugAfterMs = ms;
    } else if (a.rfind("--", 0) == 0) {
      return "unknown option " + a;
    } else if (auto err = kiv::sim::ApplySwitches(o.Config, a); !err.empty()) {
      return err;
    }
  }
  return {};
}

std::int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The output rate the host last set on the terminal. The terminal keeps the exact number a host
// gave with the kernel's termios2 (BOTHER), as the link sets its rates; the C library's termios
// could only show the nearest rate of its table, and neither of the programmer's rates is in it.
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
      poll(&pfd, 1, PollMs);
      continue;
    }
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The programmer's terminal while it is plugged in, and its link.
class TTerminal {
 public:
  explicit TTerminal(std::string link) : Link(std::move(link)) {}
  ~TTerminal() { Unplug(); }

  // A new pseudo-terminal, raw; its link made and its path printed for the host, in that order,
  // so whoever reads the path finds the link. We hold its other side open ourselves: that lets
  // us read the host's rate and keeps the master readable while the host closes and reopens the
  // port.
  bool Plug() {
    Master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (Master < 0 || grantpt(Master) != 0 || unlockpt(Master) != 0) return Fail("pseudo-terminal");
    const char* name = ptsname(Master);
    if (!name) return Fail("ptsname");
    Path = name;
    Slave = open(Path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (Slave < 0) return Fail("open terminal");
    struct termios2 raw {};
    if (ioctl(Slave, TCGETS2, &raw) == 0) {
      raw.c_iflag = 0;
      raw.c_oflag = 0;
      raw.c_lflag = 0;
      raw.c_cflag = (raw.c_cflag & ~CSIZE) | CS8 | CREAD | CLOCAL;
      ioctl(Slave, TCSETS2, &raw);
    }
    fcntl(Master, F_SETFL, fcntl(Master, F_GETFL) | O_NONBLOCK);
    if (!Link.empty() && !MakeLink()) return false;
    std::cout << Path << std::endl;
    return true;
  }

  // The host's side hangs up: its reads and writes fail, as a pulled USB device's do.
  void Unplug() {
    RemoveLink();
    if (Slave >= 0) close(Slave);
    if (Master >= 0) close(Master);
    Slave = Master = -1;
  }

  int Master = -1;
  int Slave = -1;

 private:
  bool Fail(const char* step) {
    std::fprintf(stderr, "kivprog-sim: %s: %s\n", step, std::strerror(errno));
    return false;
  }

  // Made under a temporary name and renamed over the link, so a watcher never sees a link to
  // nothing and a stale link of an earlier run is replaced. Anything at the path that is not a
  // link is left alone: it is not ours to replace.
  bool MakeLink() {
    struct stat st {};
    if (lstat(Link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
      std::fprintf(stderr, "kivprog-sim: %s exists and is not a link\n", Link.c_str());
      return false;
    }
    // A hidden name beside it, which a watcher looking for programmers passes over.
    const auto slash = Link.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : Link.substr(0, slash + 1);
    const std::string temporary =
        folder + "." + Link.substr(folder.size()) + ".new" + std::to_string(getpid());
    unlink(temporary.c_str());
    if (symlink(Path.c_str(), temporary.c_str()) != 0) return Fail(Link.c_str());
    if (rename(temporary.c_str(), Link.c_str()) != 0) {
      unlink(temporary.c_str());
      return Fail(Link.c_str());
    }
    return true;
  }

  // Only while it still leads to our terminal: someone may have put another link there since.
  void RemoveLink() {
    if (Link.empty() || Path.empty()) return;
    char target[256];
    const ssize_t n = readlink(Link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == Path) unlink(Link.c_str());
  }

  std::string Link;
  std::string Path;
};

// Waits ms or until told to stop.
void Pause(int ms) {
  const std::int64_t until = NowMs() + ms;
  while (!Stop && NowMs() < until)
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::min<std::int64_t>(20, until - NowMs())));
}

void Catch(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  TOptions options;
  bool help = false, version = false;
  if (const std::string err = ParseArguments(argc, argv, options, help, version); !err.empty()) {
    std::cerr << "kivprog-sim: " << err << "\n" << Usage;
    return UsageExit;
  }
  if (help) {
    std::cout << Usage << kiv::sim::SwitchHelp();
    return 0;
  }
  if (version) {
    std::cout << "kivprog-sim " << kiv::ProgramVersion << "\n";
    return 0;
  }

  // Caught before the terminal and its link exist, so no signal can leave a link behind.
  Catch(SIGINT, OnStop);
  Catch(SIGTERM, OnStop);
  Catch(SIGUSR1, OnUnplug);
  std::signal(SIGPIPE, SIG_IGN);

  TTerminal terminal(options.Link);
  if (!terminal.Plug()) return 1;
  const std::int64_t unplugAt = options.UnplugAfterMs ? NowMs() + *options.UnplugAfterMs : -1;
  bool unplugTimed = unplugAt >= 0;

  kiv::sim::TProgrammer device(options.Config);
  std::size_t journalShown = 0;
  // A pseudo-terminal shows the host's rate, never its break or modem lines: the journal file
  // notes each rate as it changes, and each request, on the stand-in's own clock.
  std::FILE* journal = nullptr;
  if (!options.Journal.empty()) {
    journal = std::fopen(options.Journal.c_str(), "w");
    if (!journal) {
      std::fprintf(stderr, "kivprog-sim: %s: %s\n", options.Journal.c_str(), std::strerror(errno));
      return 1;
    }
    std::setvbuf(journal, nullptr, _IOLBF, 0);
  }
  const std::int64_t startMs = NowMs();
  std::uint32_t journalRate = 0;
  std::size_t journalWritten = 0;
  std::uint8_t buf[512];
  while (!Stop) {
    if (unplugTimed && NowMs() >= unplugAt) {
      unplugTimed = false;
      UnplugNow = 1;
    }
    if (UnplugNow || device.UnplugRequested) {
      // Plugged in again a moment later, the programmer shows up as a new terminal, as a USB
      // device does.
      UnplugNow = 0;
      device.UnplugRequested = false;
      terminal.Unplug();
      Pause(options.ReplugAfterMs);
      if (Stop) break;
      if (!terminal.Plug()) return 1;
    }
    pollfd pfd{terminal.Master, POLLIN, 0};
    const int r = poll(&pfd, 1, journal ? JournalPollMs : PollMs);
    if (journal) {
      if (const std::uint32_t rate = RateOf(terminal.Slave); rate != journalRate) {
        journalRate = rate;
        std::fprintf(journal, "%lld rate %u\n", static_cast<long long>(NowMs() - startMs), rate);
      }
    }
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    const ssize_t n = read(terminal.Master, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      // Nobody has the terminal open: wait for the host to come back.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    device.ModeFromRate(RateOf(terminal.Slave));
    const std::int64_t now = NowMs();
    for (const auto& answer : device.Receive(buf, static_cast<std::size_t>(n), now)) {
      if (answer.DelayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(answer.DelayMs));
      if (!WriteAll(terminal.Master, answer.Bytes.data(), answer.Bytes.size())) break;
    }
    for (; journal && journalWritten < device.Journal.size(); ++journalWritten) {
      const auto& e = device.Journal[journalWritten];
      if (e.Event == kiv::sim::TEvent::Request)
        std::fprintf(journal, "%lld request %02X\n", static_cast<long long>(e.TimeMs - startMs),
                     e.Value);
    }
    if (options.Verbose) {
      for (; journalShown < device.Journal.size(); ++journalShown) {
        const auto& e = device.Journal[journalShown];
        std::fprintf(stderr, "%s %02X seq %u, %zu bytes\n", kiv::sim::EventName(e.Event), e.Value,
                     e.Sequence, e.Data.size());
      }
    }
  }
  if (journal) std::fclose(journal);
  return 0;
}
