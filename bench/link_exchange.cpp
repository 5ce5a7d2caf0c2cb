// What one exchange of the link costs on a real line: a 262-byte request (the update run's block
// write) and a 7-byte answer, over a pseudo-terminal against a peer thread that answers at once.
//
//   cmake --preset default && cmake --build build/default -j2 --target link_exchange
//   build/default/bin/link_exchange [exchanges]      # default 2000
//   bench/link_syscalls.sh [exchanges]                # the same run, calls broken down by strace
//
// System calls of the link thread are counted by the kernel (perf tracepoints, root or
// perf_event_paranoid <= -1); the peer thread is not counted. Received bytes are the answers' 7
// bytes; the target is at most 2 read/poll calls per received byte. Where the kernel does not let
// them be counted, bench/link_syscalls.sh counts them with strace and judges them. Ends with 1 when
// the target is missed (0 with --informational), 2 when an exchange failed.
#include <fcntl.h>
#include <linux/perf_event.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "ComIo.h"
#include "PosixSerialLine.h"
#include "Targets.h"

using namespace kiv;

namespace {

constexpr std::uint16_t RequestData = 262;
constexpr std::size_t RequestSize = RequestData + Frame::Overhead;
constexpr std::size_t AnswerSize = Frame::Overhead;

// Reads request frames on the master and answers each with an empty, valid frame carrying the
// request's sequence number.
void Peer(int master, const std::atomic<bool>& stop) {
  std::uint8_t frame[RequestSize];
  std::size_t have = 0;
  while (!stop) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(master, frame + have, RequestSize - have);
    if (n <= 0) return;
    have += static_cast<std::size_t>(n);
    if (have < RequestSize) continue;
    have = 0;
    std::uint8_t answer[AnswerSize] = {Frame::Start, frame[1], 0, 0, 0, Frame::Separator, 0};
    for (std::size_t i = 0; i + 1 < AnswerSize; ++i)
      answer[AnswerSize - 1] ^= answer[i];
    if (write(master, answer, sizeof answer) != static_cast<ssize_t>(sizeof answer)) return;
  }
}

// A kernel counter of one tracepoint for the calling thread only.
class TSyscallCounter {
 public:
  explicit TSyscallCounter(const char* event) {
    std::ifstream idFile(std::string("/sys/kernel/tracing/events/") + event + "/id");
    unsigned long long id = 0;
    if (!(idFile >> id)) return;
    perf_event_attr a{};
    a.type = PERF_TYPE_TRACEPOINT;
    a.size = sizeof a;
    a.config = id;
    a.disabled = 1;
    a.exclude_hv = 1;
    Fd = static_cast<int>(syscall(SYS_perf_event_open, &a, 0, -1, -1, 0));
  }
  ~TSyscallCounter() {
    if (Fd >= 0) close(Fd);
  }
  void Start() {
    if (Fd >= 0) ioctl(Fd, PERF_EVENT_IOC_ENABLE, 0);
  }
  void Stop() {
    if (Fd >= 0) ioctl(Fd, PERF_EVENT_IOC_DISABLE, 0);
  }
  std::optional<long long> Count() const {
    long long v = 0;
    if (Fd < 0 || ::read(Fd, &v, sizeof v) != sizeof v) return std::nullopt;
    return v;
  }

 private:
  int Fd = -1;
};

double CpuUs(int who) {
  rusage r{};
  getrusage(who, &r);
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
}

void PrintPerByte(const char* what, const TSyscallCounter& c, double exchanges) {
  if (const auto n = c.Count())
    std::printf("  %-22s %8.2f per exchange  %6.3f per received byte\n", what, *n / exchanges,
                *n / (exchanges * AnswerSize));
  else
    std::printf("  %-22s not countable here (see bench/link_syscalls.sh)\n", what);
}

}  // namespace

int main(int argc, char** argv) {
  kiv::bench::TTargets targets(argc, argv);
  const int exchanges = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int warmUp = 50;
  if (exchanges <= 0) return 2;

  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    std::perror("pseudo-terminal");
    return 1;
  }
  const std::string slave = ptsname(master);
  std::atomic<bool> stop = false;
  std::thread peer(Peer, master, std::cref(stop));

  TPosixSerialLine line;
  TRealClock clock;
  TComIo io(line, clock, [&] { return slave; });
  int failures = 0, answered = 0;
  TSyscallCounter all("raw_syscalls/sys_enter"), reads("syscalls/sys_enter_read"),
      polls("syscalls/sys_enter_poll");
  double cpuThread = 0, cpuProcess = 0;
  std::chrono::nanoseconds wall{};
  try {
    io.Connect(Baud::BootLoader);
    std::uint8_t block[RequestData];
    for (std::size_t i = 0; i < sizeof block; ++i)
      block[i] = static_cast<std::uint8_t>(i * 7);
    const auto exchange = [&] {
      io.NewOut(0xF9);
      io.AddData(block, RequestData);
      if (io.ComAction(500) != 0)
        ++failures;
      else
        ++answered;
    };
    for (int i = 0; i < warmUp; ++i)
      exchange();
    failures = answered = 0;

    const double t0 = CpuUs(RUSAGE_THREAD), p0 = CpuUs(RUSAGE_SELF);
    const auto w0 = std::chrono::steady_clock::now();
    for (auto* c : {&all, &reads, &polls})
      c->Start();
    for (int i = 0; i < exchanges; ++i)
      exchange();
    for (auto* c : {&all, &reads, &polls})
      c->Stop();
    wall = std::chrono::steady_clock::now() - w0;
    cpuThread = CpuUs(RUSAGE_THREAD) - t0;
    cpuProcess = CpuUs(RUSAGE_SELF) - p0;
  } catch (const EComError& e) {
    std::fprintf(stderr, "link failed: %s\n", e.what());
    failures = -1;
  }
  io.DisConnect();
  stop = true;
  peer.join();
  close(master);
  if (failures) {
    std::fprintf(stderr, "%d exchanges failed\n", failures);
    return 2;
  }

  const double n = exchanges;
  std::printf(
      "link_exchange: %d exchanges of a %zu-byte request and a %zu-byte answer over a pty, %d "
      "answered\n",
      exchanges, RequestSize, AnswerSize, answered);
  if (answered != exchanges) targets.Broken("not every exchange was answered");
  std::printf("  wall time              %8.1f us per exchange\n",
              std::chrono::duration<double, std::micro>(wall).count() / n);
  std::printf("  CPU, link thread       %8.1f us per exchange (user + system)\n", cpuThread / n);
  std::printf("  CPU, with the peer     %8.1f us per exchange\n", cpuProcess / n);
  std::printf("system calls of the link thread:\n");
  PrintPerByte("all", all, n);
  PrintPerByte("read", reads, n);
  PrintPerByte("poll", polls, n);
  if (const auto r = reads.Count(), p = polls.Count(); r && p) {
    std::printf("  read + poll            %6.3f per received byte, %lld calls\n",
                double(*r + *p) / (n * AnswerSize), *r + *p);
    targets.AtMost("read + poll per received byte", double(*r + *p) / (n * AnswerSize), 2, "");
  } else {
    std::printf("  read + poll per received byte: not judged here (bench/link_syscalls.sh)\n");
  }
  return targets.ExitStatus();
}
