// kivprog on a serial server: Debian's ser2net on loopback, configured for RFC 2217, in front of
// kivprog-sim on a pseudo-terminal; directly, through a proxy of the test's own that delays every
// byte (20 ms and 50 ms round trip with jitter), and through one that cuts the link mid-run.
// The stand-in's journal shows the rates the server set and when the requests came.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SimProcess.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string Ser2net() {
  for (const char* p : {"/usr/sbin/ser2net", "/usr/bin/ser2net"})
    if (access(p, X_OK) == 0) return p;
  return {};
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

// A listening socket on a port the system picked; its port number in port.
int Listen(int& port) {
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

int FreePort() {
  int port = 0;
  close(Listen(port));
  return port;
}

bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// ser2net for the life of this object, serving the terminal on a free loopback port.
class TSer2net {
 public:
  explicit TSer2net(const std::string& terminal) {
    const std::string dir = testing::TempDir() + "ser2net-" + std::to_string(getpid()) + "-" +
                            testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir);
    Config = dir + "/ser2net.yaml";
    for (int attempt = 0; attempt < 5 && Pid < 0; ++attempt) {
      Port = FreePort();
      std::ofstream(Config) << "%YAML 1.1\n---\n"
                            << "connection: &programmer\n"
                            << "  accepter: telnet(rfc2217),tcp(nodelay),127.0.0.1," << Port << "\n"
                            << "  connector: serialdev," << terminal << ",115200n81,local\n";
      const std::string program = Ser2net();
      const std::string pidFile = dir + "/ser2net.pid";
      Pid = fork();
      if (Pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execl(program.c_str(), program.c_str(), "-n", "-u", "-c", Config.c_str(), "-P",
              pidFile.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      const auto until = Clock::now() + std::chrono::seconds(3);
      while (!Accepts(Port) && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!Accepts(Port)) Stop();
    }
  }
  ~TSer2net() { Stop(); }
  void Stop() {
    if (Pid > 0) {
      kill(Pid, SIGTERM);
      waitpid(Pid, nullptr, 0);
    }
    Pid = -1;
  }

  std::string Config;
  int Port = 0;
  pid_t Pid = -1;
};

// Carries bytes between a client and the server, each direction held back by half the round trip
// and a jitter, in order. With CutAfter set it stops carrying anything, in either direction,
// once that many bytes came from the client, and keeps the connections open: a link that went
// dead without a word.
class TProxy {
 public:
  TProxy(int target, int roundTripMs, int jitterMs, long cutAfter = -1)
      : Target(target), HalfMs(roundTripMs / 2), JitterMs(jitterMs), CutAfter(cutAfter) {
    Listener = Listen(Port);
    Thread = std::thread([this] { Run(); });
  }
  ~TProxy() {
    Stop = true;
    Thread.join();
    close(Listener);
  }

  int Port = 0;

 private:
  struct TChunk {
    Clock::time_point Due;
    std::vector<std::uint8_t> Bytes;
  };
  struct TWay {
    int From, To;
    std::deque<TChunk> Queue;
    Clock::time_point Last{};
  };

  void Run() {
    std::mt19937 random(12345);
    std::vector<int> open;
    std::vector<TWay> ways;
    while (!Stop) {
      std::vector<pollfd> fds{{Listener, POLLIN, 0}};
      for (const TWay& w : ways)
        fds.push_back({w.From, POLLIN, 0});
      poll(fds.data(), fds.size(), 1);
      if (fds[0].revents & POLLIN) {
        const int client = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
        const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(Target);
        connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a);
        const int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ways.push_back({client, server, {}, {}});
        ways.push_back({server, client, {}, {}});
        open.insert(open.end(), {client, server});
      }
      for (std::size_t i = 0; i < ways.size(); ++i) {
        TWay& w = ways[i];
        if (fds[i + 1].revents & (POLLIN | POLLHUP)) {
          std::uint8_t buf[4096];
          const ssize_t n = recv(w.From, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0 && !Cut) {
            const bool fromClient = i % 2 == 0;
            if (fromClient && CutAfter >= 0 && (FromClient += n) > CutAfter) Cut = true;
            std::uniform_int_distribution<int> jitter(0, JitterMs);
            auto due = Clock::now() + std::chrono::milliseconds(HalfMs + jitter(random));
            if (due < w.Last) due = w.Last;  // a stream keeps its order
            w.Last = due;
            w.Queue.push_back({due, std::vector<std::uint8_t>(buf, buf + n)});
          } else if (n == 0 && !Cut) {
            shutdown(w.To, SHUT_WR);
          }
        }
        while (!Cut && !w.Queue.empty() && w.Queue.front().Due <= Clock::now()) {
          (void)!send(w.To, w.Queue.front().Bytes.data(), w.Queue.front().Bytes.size(),
                      MSG_NOSIGNAL);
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
  std::atomic<bool> Stop{false};
  std::thread Thread;
};

struct TRun {
  int Exit;
  nlohmann::json Report;
  double Seconds;
};

TRun Kivprog(const std::string& args) {
  const std::string report = testing::TempDir() + "kivprog_remote_" +
                             testing::UnitTest::GetInstance()->current_test_info()->name() +
                             ".json";
  fs::remove(report);
  const std::string cmd =
      std::string(KIV_PROG) + " " + args + " --json " + report + " >/dev/null 2>&1";
  const auto start = Clock::now();
  const int status = std::system(cmd.c_str());
  TRun r{WIFEXITED(status) ? WEXITSTATUS(status) : -1,
         {},
         std::chrono::duration<double>(Clock::now() - start).count()};
  std::ifstream f(report);
  if (f) r.Report = nlohmann::json::parse(f, nullptr, false);
  return r;
}

// The stand-in's journal: one line per event, "MS rate N" or "MS request XX" (hex).
struct TEntry {
  long Ms;
  std::string What;
  unsigned long Value;
};

std::vector<TEntry> ReadJournal(const std::string& path) {
  std::vector<TEntry> entries;
  std::ifstream in(path);
  TEntry e;
  std::string value;
  while (in >> e.Ms >> e.What >> value) {
    e.Value = std::stoul(value, nullptr, e.What == "request" ? 16 : 10);
    entries.push_back(e);
  }
  return entries;
}

// The time from the stand-in's rate being set to rate until its first request after that.
long GapAfterRate(const std::vector<TEntry>& journal, unsigned long rate) {
  for (std::size_t i = 0; i < journal.size(); ++i) {
    if (journal[i].What != "rate" || journal[i].Value != rate) continue;
    for (std::size_t j = i + 1; j < journal.size(); ++j)
      if (journal[j].What == "request") return journal[j].Ms - journal[i].Ms;
  }
  return -1;
}

class Remote : public testing::Test {
 protected:
  void SetUp() override {
    if (Ser2net().empty()) GTEST_SKIP() << "ser2net is not installed (scripts/install-deps.sh)";
    Journal = testing::TempDir() + "kivprog_remote_journal_" +
              testing::UnitTest::GetInstance()->current_test_info()->name();
    Db = Journal + ".db";
    fs::remove(Journal);
    fs::remove(Db);
  }
  void TearDown() override {
    fs::remove(Journal);
    fs::remove(Db);
  }
  std::string Name(int port) const { return "rfc2217://127.0.0.1:" + std::to_string(port); }

  std::string Journal, Db;
};

TEST_F(Remote, TestRunPassesWithTheRatesAndWaitsOfALocalPort) {
  kiv::test::TSimProcess sim(KIV_SIM, {"--journal", Journal});
  ASSERT_FALSE(sim.Path.empty());
  TSer2net server(sim.Path);
  ASSERT_GT(server.Pid, 0);
  const TRun r = Kivprog("test --port " + Name(server.Port) + " --db " + Db);
  EXPECT_EQ(r.Exit, 0);
  EXPECT_EQ(r.Report["status"], "OK");
  EXPECT_EQ(r.Report["port"], Name(server.Port));
  EXPECT_EQ(r.Report["test"]["readings"].size(), 23u);

  const auto journal = ReadJournal(Journal);
  std::vector<unsigned long> rates;
  for (const TEntry& e : journal)
    if (e.What == "rate") rates.push_back(e.Value);
  // The test firmware's rate, then the rate after a pass (between and after them, whatever the
  // terminal falls back to while the server has it closed).
  const auto test = std::find(rates.begin(), rates.end(), 1197440u);
  ASSERT_NE(test, rates.end());
  EXPECT_NE(std::find(test, rates.end(), 115200u), rates.end());
  // 100 ms before RTS and DTR, 20 ms after them, 100 ms before the first request: counted from
  // the rate the server confirmed, so the terminal sees it all, give or take its polling.
  const long gap = GapAfterRate(journal, 1197440);
  EXPECT_GE(gap, 215);
  EXPECT_LE(gap, 300);
}

TEST_F(Remote, UpdateWritesThroughTheServer) {
  kiv::test::TSimProcess sim(KIV_SIM, {"--journal", Journal});
  TSer2net server(sim.Path);
  ASSERT_GT(server.Pid, 0);
  const TRun r = Kivprog("update --port " + Name(server.Port) + " --db " + Db);
  EXPECT_EQ(r.Exit, 0);
  EXPECT_EQ(r.Report["update"]["written"], true);
  EXPECT_EQ(r.Report["update"]["blocks"], 74);
  EXPECT_EQ(r.Report["update"]["versionAfter"], "v4.7");
  // 20 ms before the break, 20 ms of break, 100 ms before the first request.
  const long gap = GapAfterRate(ReadJournal(Journal), 1066368);
  EXPECT_GE(gap, 135);
  EXPECT_LE(gap, 220);
}

// The waits of the openings hold at the far end whatever the link adds.
void RunThroughDelay(const std::string& journal, const std::string& db, const std::string& args,
                     int roundTripMs, unsigned long rate, long waitsMs) {
  kiv::test::TSimProcess sim(KIV_SIM, {"--journal", journal});
  TSer2net server(sim.Path);
  ASSERT_GT(server.Pid, 0);
  TProxy proxy(server.Port, roundTripMs, roundTripMs / 5);
  const TRun r =
      Kivprog(args + " --port rfc2217://127.0.0.1:" + std::to_string(proxy.Port) + " --db " + db);
  EXPECT_EQ(r.Exit, 0);
  EXPECT_EQ(r.Report["status"], "OK");
  EXPECT_GE(GapAfterRate(ReadJournal(journal), rate), waitsMs - 5);
}

TEST_F(Remote, TestRunThroughALinkOf20msRoundTrip) {
  RunThroughDelay(Journal, Db, "test", 20, 1197440, 220);
}

TEST_F(Remote, UpdateThroughALinkOf50msRoundTrip) {
  RunThroughDelay(Journal, Db, "update", 50, 1066368, 140);
}

TEST_F(Remote, ALinkCutMidRunEndsItAsAnErrorRecordedOnce) {
  kiv::test::TSimProcess sim(KIV_SIM, {});
  TSer2net server(sim.Path);
  ASSERT_GT(server.Pid, 0);
  // Past the opening and a few exchanges, the link carries nothing more.
  TProxy proxy(server.Port, 2, 0, 400);
  const TRun r = Kivprog("test --port " + Name(proxy.Port) + " --db " + Db);
  EXPECT_EQ(r.Exit, 2);
  EXPECT_EQ(r.Report["status"], "ERROR");
  const std::string text = r.Report["failure"]["text"];
  EXPECT_NE(text.find("remote port 127.0.0.1:" + std::to_string(proxy.Port) + " stopped answering"),
            std::string::npos)
      << text;
  EXPECT_LT(r.Seconds, 12.0);

  const std::string out = testing::TempDir() + "kivprog_remote_history.json";
  const std::string cmd =
      std::string(KIV_PROG) + " history --db " + Db + " --format json >" + out + " 2>/dev/null";
  ASSERT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 0);
  std::ifstream f(out);
  std::vector<nlohmann::json> runs;
  for (std::string line; std::getline(f, line);)
    if (!line.empty()) runs.push_back(nlohmann::json::parse(line, nullptr, false));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NE(runs[0]["verdict"], "passed");
}

}  // namespace
