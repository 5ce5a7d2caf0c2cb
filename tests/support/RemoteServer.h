#pragma once
// A serial server for tests and benchmarks: Debian's ser2net on loopback in front of terminals,
// configured for RFC 2217, and a proxy that delays what it carries or cuts the link.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kiv::test {

// The installed ser2net, empty when there is none.
inline std::string Ser2net() {
  for (const char* p : {"/usr/sbin/ser2net", "/usr/bin/ser2net"})
    if (access(p, X_OK) == 0) return p;
  return {};
}

inline sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

// A listening socket on a port the system picked; its port number in port.
inline int Listen(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Loopback(0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) std::abort();
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

inline int FreePort() {
  int port = 0;
  close(Listen(port));
  return port;
}

inline bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// ser2net for the life of this object, serving each terminal on a loopback port of its own in a
// configuration written into folder. chardelay off: the server passes on each answer as it
// comes instead of waiting for more characters. tls, when given, is the accepter's TLS layer
// ("ssl(key=FILE,cert=FILE)").
class TSer2net {
 public:
  TSer2net(const std::string& folder, const std::vector<std::string>& terminals,
           const std::string& tls = "") {
    std::filesystem::create_directories(folder);
    const std::string config = folder + "/ser2net.yaml";
    const std::string pidFile = folder + "/ser2net.pid";
    for (int attempt = 0; attempt < 5 && Pid < 0; ++attempt) {
      Ports.clear();
      std::ofstream out(config);
      out << "%YAML 1.1\n---\n";
      for (std::size_t i = 0; i < terminals.size(); ++i) {
        Ports.push_back(FreePort());
        out << "connection: &programmer" << i << "\n"
            << "  accepter: telnet(rfc2217)," << (tls.empty() ? "" : tls + ",")
            << "tcp(nodelay),127.0.0.1," << Ports.back() << "\n"
            << "  connector: serialdev," << terminals[i] << ",115200n81,local\n"
            << "  options:\n    chardelay: false\n";
      }
      out.close();
      const std::string program = Ser2net();
      Pid = fork();
      if (Pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execl(program.c_str(), program.c_str(), "-n", "-u", "-c", config.c_str(), "-P",
              pidFile.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      const auto all = [&] {
        for (const int port : Ports)
          if (!Accepts(port)) return false;
        return true;
      };
      while (!all() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!all()) Stop();  // a port taken meanwhile: again with others
    }
  }
  ~TSer2net() { Stop(); }
  TSer2net(const TSer2net&) = delete;
  TSer2net& operator=(const TSer2net&) = delete;

  void Stop() {
    if (Pid > 0) {
      kill(Pid, SIGTERM);
      waitpid(Pid, nullptr, 0);
    }
    Pid = -1;
  }
  std::string Name(std::size_t i = 0) const {
    return "rfc2217://127.0.0.1:" + std::to_string(Ports.at(i));
  }

  std::vector<int> Ports;
  pid_t Pid = -1;
};

// Carries bytes between a client and the server, each direction held back by half the round trip
// and a jitter, in order. With CutAfter set it stops carrying anything, in either direction,
// once that many bytes came from the client, and keeps the connections open: a link that went
// dead without a word. With a log file named, every chunk it carries is noted there as it
// arrives and as it goes on: microseconds since the proxy started, "c>s" or "s>c", "in" or "out",
// and its size; a chunk's arrival as the kernel took it in.
class TProxy {
 public:
  TProxy(int target, int roundTripMs, int jitterMs, long cutAfter = -1,
         const std::string& logFile = "")
      : Target(target), HalfMs(roundTripMs / 2), JitterMs(jitterMs), CutAfter(cutAfter) {
    if (!logFile.empty()) Log = std::fopen(logFile.c_str(), "w");
    Listener = Listen(Port);
    Thread = std::thread([this] { Run(); });
  }
  TProxy(const TProxy&) = delete;
  TProxy& operator=(const TProxy&) = delete;
  ~TProxy() {
    Stop = true;
    Thread.join();
    close(Listener);
    if (Log) std::fclose(Log);
  }

  std::string Name() const { return "rfc2217://127.0.0.1:" + std::to_string(Port); }

  int Port = 0;

 private:
  struct TChunk {
    std::chrono::steady_clock::time_point Due;
    std::vector<std::uint8_t> Bytes;
  };
  struct TWay {
    int From, To;
    std::deque<TChunk> Queue;
    std::chrono::steady_clock::time_point Last{};
    bool Ended = false;  // its sender has closed: nothing more to read
  };

  void Note(bool fromClient, const char* step, std::size_t bytes,
            std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now()) {
    if (!Log) return;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at - Started).count();
    std::fprintf(Log, "%lld %s %s %zu\n", static_cast<long long>(us), fromClient ? "c>s" : "s>c",
                 step, bytes);
  }

  // How long ago the kernel took in what the last recvmsg read, from its receive timestamp: the
  // delay counts from the bytes' arrival, not from when this thread got to them.
  static std::chrono::nanoseconds AgeOf(msghdr& message) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec arrived;
      std::memcpy(&arrived, CMSG_DATA(c), sizeof arrived);
      timespec now;
      clock_gettime(CLOCK_REALTIME, &now);
      const auto age = std::chrono::seconds(now.tv_sec - arrived.tv_sec) +
                       std::chrono::nanoseconds(now.tv_nsec - arrived.tv_nsec);
      return std::max<std::chrono::nanoseconds>(std::chrono::nanoseconds(0), age);
    }
    return std::chrono::nanoseconds(0);
  }

  void Run() {
    // Woken at the microsecond a chunk falls due, not within the default 50 us of slack.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::mt19937 random(12345);
    std::vector<int> open;
    std::vector<TWay> ways;
    while (!Stop) {
      std::vector<pollfd> fds{{Listener, POLLIN, 0}};
      for (const TWay& w : ways)
        // An ended way is not polled: its end of file would wake the proxy at once, over and
        // over, and the proxy would take a core from the runs it carries.
        fds.push_back({w.Ended ? -1 : w.From, POLLIN, 0});
      // Woken for the next chunk that falls due, to the microsecond: the proxy adds its delay and
      // nothing of its own.
      auto wake = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
      for (const TWay& w : ways)
        if (!w.Queue.empty() && w.Queue.front().Due < wake) wake = w.Queue.front().Due;
      const auto left = std::max<std::chrono::nanoseconds>(std::chrono::nanoseconds(0),
                                                           wake - std::chrono::steady_clock::now());
      const timespec timeout{static_cast<time_t>(left.count() / 1000000000),
                             static_cast<long>(left.count() % 1000000000)};
      ppoll(fds.data(), fds.size(), &timeout, nullptr);
      if (fds[0].revents & POLLIN) {
        const int client = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
        const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(Target);
        connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a);
        const int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(client, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
        setsockopt(server, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
        ways.push_back({client, server, {}, {}});
        ways.push_back({server, client, {}, {}});
        open.insert(open.end(), {client, server});
      }
      // A connection accepted just now was not polled yet.
      for (std::size_t i = 0; i < ways.size(); ++i) {
        TWay& w = ways[i];
        if (i + 1 < fds.size() && (fds[i + 1].revents & (POLLIN | POLLHUP))) {
          std::uint8_t buf[4096];
          iovec io{buf, sizeof buf};
          alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
          msghdr message{};
          message.msg_iov = &io;
          message.msg_iovlen = 1;
          message.msg_control = control;
          message.msg_controllen = sizeof control;
          const ssize_t n = recvmsg(w.From, &message, MSG_DONTWAIT);
          if (n > 0 && !Cut) {
            const bool fromClient = i % 2 == 0;
            if (fromClient && CutAfter >= 0 && (FromClient += n) > CutAfter) Cut = true;
            std::uniform_int_distribution<int> jitter(0, JitterMs);
            const auto arrived = std::chrono::steady_clock::now() - AgeOf(message);
            auto due = arrived + std::chrono::milliseconds(HalfMs + jitter(random));
            if (due < w.Last) due = w.Last;  // a stream keeps its order
            w.Last = due;
            Note(fromClient, "in", static_cast<std::size_t>(n),
                 std::chrono::time_point_cast<std::chrono::steady_clock::duration>(arrived));
            w.Queue.push_back({due, std::vector<std::uint8_t>(buf, buf + n)});
          } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            if (n == 0 && !Cut) shutdown(w.To, SHUT_WR);
            w.Ended = true;
          }
        }
        while (!Cut && !w.Queue.empty() &&
               w.Queue.front().Due <= std::chrono::steady_clock::now()) {
          (void)!send(w.To, w.Queue.front().Bytes.data(), w.Queue.front().Bytes.size(),
                      MSG_NOSIGNAL);
          Note(i % 2 == 0, "out", w.Queue.front().Bytes.size());
          w.Queue.pop_front();
        }
      }
    }
    for (const int fd : open)
      close(fd);
  }

  int Target;
  int HalfMs, JitterMs;
  long CutAfter;
  long FromClient = 0;
  bool Cut = false;
  int Listener = -1;
  std::FILE* Log = nullptr;
  const std::chrono::steady_clock::time_point Started = std::chrono::steady_clock::now();
  std::atomic<bool> Stop{false};
  std::thread Thread;
};

}  // namespace kiv::test
