// The serial server line against a small server of the test's own on loopback, which behaves
// as told: acknowledges purges or not, refuses the com port option, reports another rate, goes
// away or falls silent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Rfc2217Line.h"

using namespace kiv;
using Bytes = std::vector<std::uint8_t>;

namespace {

std::int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

struct TBehaviour {
  bool RefuseComPort = false;
  bool AckPurge = true;
  std::uint32_t ReportRate = 0;  // 0: the rate asked for
  bool StaleBeforePurgeAck = false;
  bool BusyAtFirst = false;  // hangs up on the first connection, as a server still closing
  // Negotiates the first connection, then hangs up at its first command, as a server that finds
  // its port still held only once the connection is made.
  bool BusyAfterNegotiationAtFirst = false;

  // What the first connection does after data (later ones echo). EchoThenClose: answers, then
  // hangs up.
  enum TAfterData { Echo, Close, Silent, EchoThenClose } AfterData = Echo;
};

// What the server saw, in order: "rate 1197440", "control 8", "purge", "data 41ff" and the
// option verbs the client sent, "WONT 63".
class TFakeServer final : private TTelnetSink {
 public:
  explicit TFakeServer(TBehaviour behaviour) : How(behaviour) {
    Listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(Listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(Listener, 1) != 0)
      std::abort();
    socklen_t len = sizeof a;
    getsockname(Listener, reinterpret_cast<sockaddr*>(&a), &len);
    Port = ntohs(a.sin_port);
    Thread = std::thread([this] { Serve(); });
  }
  ~TFakeServer() {
    Stop = true;
    Thread.join();
    close(Listener);
  }

  std::string Name() const { return "rfc2217://127.0.0.1:" + std::to_string(Port); }
  int Connections() const { return Accepted; }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(Mutex);
    return Log;
  }

 private:
  // One connection after the other, each served afresh, until the test ends.
  void Serve() {
    for (int n = 0; !Stop; ++n) {
      pollfd p{Listener, POLLIN, 0};
      while (!Stop && poll(&p, 1, 20) == 0) {
      }
      if (Stop) return;
      Fd = accept(Listener, nullptr, nullptr);
      ++Accepted;
      Gone = Silent = false;
      Receiver = TTelnetReceiver();
      Data.clear();
      if (How.BusyAtFirst && n == 0) {
        Out({'i', 'n', ' ', 'u', 's', 'e', '\r', '\n'});
        close(Fd);
        continue;
      }
      // An offer of our own besides the com port, and junk a client must live with.
      Out(How.RefuseComPort ? Bytes{0xff, 0xfe, 0x2c} : Bytes{0xff, 0xfd, 0x2c});
      Out({0xff, 0xfb, 0x4d, 0xff, 0xfd, 0x63, 0xff, 0xfa, 0x18, 0x01, 0xff, 0xf0, 0xff, 0xf1});
      std::uint8_t buf[512];
      while (!Stop && !Gone) {
        pollfd q{Fd, POLLIN, 0};
        if (poll(&q, 1, 20) <= 0) continue;
        const ssize_t got = read(Fd, buf, sizeof buf);
        if (got <= 0) break;
        if (!Silent) Receiver.Feed(buf, static_cast<std::size_t>(got), *this);
      }
      close(Fd);
      First = false;
    }
  }
  void Out(const Bytes& b) {
    if (!Silent && !Gone) (void)!send(Fd, b.data(), b.size(), MSG_NOSIGNAL);
  }
  void Note(std::string s) {
    if (Silent) return;  // what a silent link takes in with the request's last byte goes nowhere
    std::lock_guard<std::mutex> lock(Mutex);
    Log.push_back(std::move(s));
  }

  void OnData(std::uint8_t byte) override {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x", byte);
    Data += hex;
    if (byte != '!') return;
    Note("data " + Data);
    Data.clear();
    if (How.AfterData == TBehaviour::Close && First) {
      Gone = true;
    } else if (How.AfterData == TBehaviour::Silent && First) {
      Silent = true;
    } else {
      Out({'o', 0xff, 0xff, 'k'});
      if (How.AfterData == TBehaviour::EchoThenClose && First) Gone = true;
    }
  }
  void OnOption(std::uint8_t verb, std::uint8_t option) override {
    const char* v = verb == Telnet::Will   ? "WILL"
                    : verb == Telnet::Wont ? "WONT"
                    : verb == Telnet::Do   ? "DO"
                                           : "DONT";
    Note(std::string(v) + " " + std::to_string(option));
  }
  void OnComPort(std::uint8_t command, const std::uint8_t* value, std::size_t count) override {
    if (How.BusyAfterNegotiationAtFirst && First) {
      Gone = true;
      return;
    }
    Bytes answer{0xff, 0xfa, 0x2c, static_cast<std::uint8_t>(command + 100)};
    if (command == ComPort::SetBaudRate && count == 4) {
      std::uint32_t rate =
          std::uint32_t(value[0]) << 24 | value[1] << 16 | value[2] << 8 | value[3];
      if (rate == 0) {
        rate = 115200;
      } else {
        Note("rate " + std::to_string(rate));
        if (How.ReportRate) rate = How.ReportRate;
      }
      for (int s = 24; s >= 0; s -= 8)
        answer.push_back(static_cast<std::uint8_t>(rate >> s));
    } else if (command == ComPort::PurgeData) {
      Note("purge");
      if (How.StaleBeforePurgeAck) Out({'s', 't', 'a', 'l', 'e'});
      if (!How.AckPurge) return;
      answer.push_back(value[0]);
    } else if (command == ComPort::SetControl) {
      Note("control " + std::to_string(value[0]));
      return;  // as a server whose device has no modem lines: never acknowledged
    } else {
      Note("setting " + std::to_string(command) + "=" + std::to_string(count ? value[0] : 0));
      answer.insert(answer.end(), value, value + count);
    }
    answer.insert(answer.end(), {0xff, 0xf0});
    Out(answer);
  }

  TBehaviour How;
  int Listener = -1;
  int Fd = -1;
  int Port = 0;
  std::atomic<bool> Stop{false};
  std::atomic<int> Accepted{0};
  bool First = true;  // serving the first connection
  bool Gone = false;
  bool Silent = false;
  TTelnetReceiver Receiver;
  std::string Data;
  std::mutex Mutex;
  std::vector<std::string> Log;
  std::thread Thread;
};

std::string ReadAll(TRfc2217Line& line, int timeoutMs = 300) {
  std::string got;
  for (int b; (b = line.ReadByte(timeoutMs)) >= 0; timeoutMs = 50)
    got += static_cast<char>(b);
  return got;
}

const Bytes Request{'r', 0xff, '!'};

TEST(Rfc2217Line, OpensWithEverySettingAndCarriesDataBothWays) {
  TFakeServer server({});
  TRfc2217Line line;
  const std::int64_t start = NowMs();
  line.Open(server.Name(), 1197440);
  // Control lines are never acknowledged by this server: the opening does not wait for them.
  EXPECT_LT(NowMs() - start, 300);
  line.SetRts(true);
  line.SetDtr(true);
  line.SetBreak(true);
  line.SetBreak(false);
  line.Discard();
  line.Write(Request.data(), Request.size());
  EXPECT_EQ(ReadAll(line), std::string("o\xffk"));
  line.Close();

  const std::vector<std::string> want = {
      "purge",     "rate 1197440", "setting 2=8", "setting 3=1", "setting 4=1",
      "control 1", "control 9",    "control 12",  "control 6",   "control 11",
      "control 8", "control 5",    "control 6",   "purge",       "data 72ff21"};
  std::vector<std::string> seen, refused;
  for (const std::string& s : server.Seen()) {
    if (s.rfind("DONT", 0) == 0 || s.rfind("WONT", 0) == 0)
      refused.push_back(s);
    else if (s.rfind("WILL", 0) != 0 && s.rfind("DO ", 0) != 0)
      seen.push_back(s);
  }
  EXPECT_EQ(seen, want);
  // The junk offers are refused, once each, whenever they arrive.
  std::sort(refused.begin(), refused.end());
  EXPECT_EQ(refused, (std::vector<std::string>{"DONT 77", "WONT 99"}));
}

// What the server saw, the offers left out.
std::vector<std::string> Commands(TFakeServer& server) {
  std::vector<std::string> seen;
  for (const std::string& s : server.Seen())
    if (s.rfind("WILL", 0) != 0 && s.rfind("DO", 0) != 0 && s.rfind("WONT", 0) != 0)
      seen.push_back(s);
  return seen;
}

// Opened again at another rate, the line keeps a connection that still carries and sets the port
// up as a fresh opening does; one that ended or fell silent meanwhile is replaced, within ProbeMs
// and a fresh connection's time.
TEST(Rfc2217Line, AReopeningKeepsAConnectionThatStillCarries) {
  const std::vector<std::string> opening = {"purge",       "rate 1197440", "setting 2=8",
                                            "setting 3=1", "setting 4=1",  "control 1",
                                            "control 9",   "control 12",   "control 6"};
  struct TCase {
    const char* What;
    TBehaviour::TAfterData After;
    int Connections;
  };
  for (const TCase& c :
       {TCase{"kept", TBehaviour::Echo, 1}, TCase{"server hung up", TBehaviour::EchoThenClose, 2},
        TCase{"link fell silent", TBehaviour::Silent, 2}}) {
    TBehaviour how;
    how.AfterData = c.After;
    SCOPED_TRACE(c.What);
    TFakeServer server(how);
    TRfc2217Line line;
    line.Open(server.Name(), 1197440);
    line.SetRts(true);
    line.Discard();
    line.Write(Request.data(), Request.size());
    std::string answer;  // no read past it: a server that has hung up is not asked again
    for (int i = 0; i < 3 && c.After != TBehaviour::Silent; ++i)
      answer += static_cast<char>(line.ReadByte(300));
    if (c.After != TBehaviour::Silent) {
      EXPECT_EQ(answer, std::string("o\xffk")) << c.What;
    }
    const std::int64_t start = NowMs();
    std::int64_t took = -1;
    try {
      line.Reopen(server.Name(), 115200);
      took = NowMs() - start;
      line.Discard();
      line.Write(Request.data(), Request.size());
      EXPECT_EQ(ReadAll(line), std::string("o\xffk")) << c.What;
    } catch (const EComError& e) {
      ADD_FAILURE() << c.What << ": " << e.what() << " after " << NowMs() - start << " ms";
    }
    line.Close();

    EXPECT_EQ(server.Connections(), c.Connections) << c.What;
    EXPECT_LT(took, (c.After == TBehaviour::Silent ? TRfc2217Line::ProbeMs : 0) + 300) << c.What;
    std::vector<std::string> want = opening;
    want.insert(want.end(), {"control 11", "purge", "data 72ff21"});
    std::vector<std::string> again = opening;
    again[1] = "rate 115200";
    want.insert(want.end(), again.begin(), again.end());
    want.insert(want.end(), {"purge", "data 72ff21"});
    EXPECT_EQ(Commands(server), want) << c.What;
  }
}

TEST(Rfc2217Line, AServerThatHangsUpBeforeOrAfterTheNegotiationIsTriedAgain) {
  for (const bool afterNegotiation : {false, true}) {
    TBehaviour how;
    how.BusyAtFirst = !afterNegotiation;
    how.BusyAfterNegotiationAtFirst = afterNegotiation;
    TFakeServer server(how);
    TRfc2217Line line;
    line.Open(server.Name(), 1197440);
    line.Discard();
    line.Write(Request.data(), Request.size());
    EXPECT_EQ(ReadAll(line), std::string("o\xffk")) << afterNegotiation;
    EXPECT_EQ(server.Connections(), 2) << afterNegotiation;
  }
}

TEST(Rfc2217Line, DropsWhatArrivesBeforeThePurgeIsAcknowledged) {
  for (const bool ack : {true, false}) {
    TBehaviour how;
    how.AckPurge = ack;
    how.StaleBeforePurgeAck = true;
    TFakeServer server(how);
    TRfc2217Line line;
    const std::int64_t start = NowMs();
    line.Open(server.Name(), 1066368);
    // A server that never acknowledges a purge costs one short bounded wait at the opening.
    EXPECT_LT(NowMs() - start, 300) << ack;
    line.Discard();
    line.Write(Request.data(), Request.size());
    const std::string got = ReadAll(line);
    // Without acknowledgements the stale bytes cannot be told from the answer.
    EXPECT_EQ(got, ack ? std::string("o\xffk") : std::string("stale") + "o\xffk") << ack;
  }
}

TEST(Rfc2217Line, FailuresNameTheRemotePort) {
  struct TCase {
    const char* What;
    TBehaviour How;
    const char* Text;
  };
  TBehaviour refuse, otherRate, close, silent;
  refuse.RefuseComPort = true;
  otherRate.ReportRate = 115200;
  close.AfterData = TBehaviour::Close;
  silent.AfterData = TBehaviour::Silent;
  const TCase cases[] = {
      {"no com port option", refuse, "does not offer serial port control"},
      {"rate not taken", otherRate, "did not take the rate 1197440 (it reports 115200)"},
      {"server goes away", close, "stopped answering"},
      {"link stops carrying bytes", silent, "stopped answering"},
  };
  for (const TCase& c : cases) {
    TFakeServer server(c.How);
    const std::string where = server.Name().substr(10);
    TRfc2217Line line;
    std::int64_t failedAfter = -1;
    try {
      line.Open(server.Name(), 1197440);
      line.Discard();
      line.Write(Request.data(), Request.size());
      const std::int64_t start = NowMs();
      try {
        ReadAll(line, 200);
      } catch (...) {
        failedAfter = NowMs() - start;
        throw;
      }
      ADD_FAILURE() << c.What << ": no failure";
    } catch (const EComError& e) {
      EXPECT_EQ(e.what(), "remote port " + where + " " + c.Text) << c.What;
      EXPECT_FALSE(line.IsOpen()) << c.What;
    }
    // Within a second of the answer's time-out.
    if (failedAfter >= 0) {
      EXPECT_LT(failedAfter, 200 + TRfc2217Line::ProbeMs + 100) << c.What;
    }
  }
}

TEST(Rfc2217Line, NamesAndUnreachablePorts) {
  std::string host, port;
  EXPECT_TRUE(SplitRemotePortName("rfc2217://127.0.0.1:4000", host, port));
  EXPECT_EQ(host + "|" + port, "127.0.0.1|4000");
  EXPECT_TRUE(SplitRemotePortName("rfc2217://[::1]:65535", host, port));
  EXPECT_EQ(host + "|" + port, "::1|65535");
  bool tls = true;
  EXPECT_TRUE(SplitRemotePortName("rfc2217://h:1", host, port, &tls));
  EXPECT_FALSE(tls);
  EXPECT_TRUE(SplitRemotePortName("rfc2217s://[::1]:4001", host, port, &tls));
  EXPECT_EQ(host + "|" + port, "::1|4001");
  EXPECT_TRUE(tls);
  for (const char* bad : {"rfc2217://127.0.0.1", "rfc2217://:4000", "rfc2217://h:0",
                          "rfc2217://h:65536", "rfc2217://h:4x", "rfc2217://::1:4000",
                          "/dev/ttyUSB0", "rfc2217://[]:1", "rfc2217s://h", "rfc2217ss://h:1"})
    EXPECT_FALSE(SplitRemotePortName(bad, host, port)) << bad;

  // A port nobody listens on: refused at once, with the system's error number.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  close(probe);
  const std::string where = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  TRfc2217Line line;
  try {
    line.Open("rfc2217://" + where, 1197440);
    ADD_FAILURE() << "opened";
  } catch (const EComError& e) {
    EXPECT_EQ(e.what(), "remote port " + where +
                            " cannot be reached (Error: " + std::to_string(ECONNREFUSED) + ")");
  }
  EXPECT_THROW(line.Open("rfc2217://nowhere", 1197440), EComError);
}

}  // namespace
