// The termios line against a real pseudo-terminal; the test holds the master end, the line opens
// the slave like any serial port.
#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "PosixSerialLine.h"

using namespace kiv;
using Bytes = std::vector<std::uint8_t>;

namespace {

struct TPty {
  int Master = -1;
  std::string Slave;

  TPty() {
    Master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (Master < 0 || grantpt(Master) != 0 || unlockpt(Master) != 0) std::abort();
    Slave = ptsname(Master);
  }
  ~TPty() { CloseMaster(); }

  void CloseMaster() {
    if (Master >= 0) close(Master);
    Master = -1;
  }

  // Termios ioctls on the master act on the slave: this is what the driver was given.
  termios2 SlaveSettings() const {
    termios2 t{};
    EXPECT_EQ(ioctl(Master, TCGETS2, &t), 0);
    return t;
  }

  void Send(const Bytes& b) const {
    ASSERT_EQ(write(Master, b.data(), b.size()), static_cast<ssize_t>(b.size()));
  }

  // Whatever the line sent, up to count bytes, waiting at most waitMs in all.
  Bytes Receive(std::size_t count, int waitMs = 1000) const {
    Bytes got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (got.size() < count && std::chrono::steady_clock::now() < end) {
      pollfd p{Master, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      std::uint8_t buf[512];
      const ssize_t n = read(Master, buf, std::min(sizeof buf, count - got.size()));
      if (n > 0) got.insert(got.end(), buf, buf + n);
    }
    return got;
  }
};

Bytes AllByteValues() {
  Bytes b(256);
  for (int i = 0; i < 256; ++i)
    b[i] = static_cast<std::uint8_t>(i);
  return b;
}

std::string FailureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EComError& e) {
    return e.what();
  }
  return "no failure";
}

std::int64_t MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace

TEST(PosixSerialLine, RatesOutsideEveryTableReachTheDriverWithRaw8N1) {
  for (const std::uint32_t baud : {1197440u, 1066368u, 115200u}) {
    SCOPED_TRACE(baud);
    TPty pty;
    TPosixSerialLine line;
    line.Open(pty.Slave, baud);
    const termios2 t = pty.SlaveSettings();
    EXPECT_EQ(t.c_ospeed, baud);
    EXPECT_EQ(t.c_ispeed, baud);
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL | CLOCAL | CREAD),
              CS8 | CLOCAL | CREAD);
    EXPECT_EQ(t.c_iflag & (IGNPAR | PARMRK | INPCK | ISTRIP | IXON | IXOFF | IXANY | ICRNL | IGNCR |
                           INLCR | IGNBRK | BRKINT),
              0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
  }
}

TEST(PosixSerialLine, EveryByteValuePassesBothWaysUnchanged) {
  TPty pty;
  TPosixSerialLine line;
  line.Open(pty.Slave, 1197440);
  const Bytes all = AllByteValues();

  line.Write(all.data(), all.size());
  EXPECT_EQ(pty.Receive(all.size()), all);
  EXPECT_EQ(pty.Receive(1, 50), Bytes{});

  pty.Send(all);
  Bytes got;
  for (int b; (b = line.ReadByte(500)) >= 0;)
    got.push_back(static_cast<std::uint8_t>(b));
  EXPECT_EQ(got, all);
}

TEST(PosixSerialLine, PortIsHeldExclusivelyUntilClosed) {
  TPty pty;
  TPosixSerialLine first, second;
  first.Open(pty.Slave, 1066368);
  // "In use", whether our advisory lock or the terminal's exclusive flag turned it away.
  EXPECT_EQ(FailureOf([&] { second.Open(pty.Slave, 1066368); }),
            "Unable to open com port (Error: 16)");
  EXPECT_FALSE(second.IsOpen());
  // The refused opening must not have disturbed the holder.
  const Bytes ping{0x1B, 0x01};
  first.Write(ping.data(), ping.size());
  EXPECT_EQ(pty.Receive(2), ping);

  first.Close();
  second.Open(pty.Slave, 1066368);
  EXPECT_TRUE(second.IsOpen());
}

TEST(PosixSerialLine, ReadGivesUpAfterTheTimeOutAskedFor) {
  TPty pty;
  TPosixSerialLine line;
  line.Open(pty.Slave, 1197440);
  for (const int ms : {0, 30, 200}) {
    SCOPED_TRACE(ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(line.ReadByte(ms), -1);
    const std::int64_t took = MsSince(start);
    EXPECT_GE(took, ms);
    EXPECT_LT(took, ms + 50);
  }
}

TEST(PosixSerialLine, ByteArrivingDuringTheWaitIsReturned) {
  TPty pty;
  TPosixSerialLine line;
  line.Open(pty.Slave, 1197440);
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    pty.Send({0x1B});
  });
  EXPECT_EQ(line.ReadByte(2000), 0x1B);
  late.join();
}

TEST(PosixSerialLine, DiscardDropsPendingInput) {
  TPty pty;
  TPosixSerialLine line;
  line.Open(pty.Slave, 1197440);
  pty.Send({0x41, 0x42, 0x43});
  ASSERT_EQ(line.ReadByte(500), 0x41);  // the rest has arrived with it
  line.Discard();
  EXPECT_EQ(line.ReadByte(50), -1);
  pty.Send({0x44});
  EXPECT_EQ(line.ReadByte(500), 0x44);
}

// The step and the number are the error's fields, for whoever explains the cause; the text is
// what the user reads.
TEST(PosixSerialLine, FailuresNameTheStepAndTheErrorNumber) {
  TPty pty;
  TPosixSerialLine open, closed;
  open.Open(pty.Slave, 1197440);
  std::uint8_t b = 0;
  const struct {
    const char* What;
    std::function<void()> Action;
    std::string Text;
    const char* Step;
    std::optional<int> OsError;
  } cases[] = {
      {"missing port", [&] { closed.Open("/dev/kiv-no-such-port", 115200); },
       "Unable to open com port (Error: 2)", ComText::Open, ENOENT},
      {"empty name", [&] { closed.Open("", 115200); }, "Unable to open com port (Error: 2)",
       ComText::Open, ENOENT},
      {"taken", [&] { closed.Open(pty.Slave, 115200); }, "Unable to open com port (Error: 16)",
       ComText::Open, EBUSY},
      {"rts closed", [&] { closed.SetRts(true); }, "Port Not Open", ComText::NotOpen, std::nullopt},
      {"write closed", [&] { closed.Write(&b, 1); }, "Port Not Open", ComText::NotOpen,
       std::nullopt},
      {"read closed", [&] { closed.ReadByte(10); }, "Port Not Open", ComText::NotOpen,
       std::nullopt},
      {"break closed", [&] { closed.SetBreak(true); }, "Port Not Open", ComText::NotOpen,
       std::nullopt},
  };
  for (const auto& c : cases) {
    try {
      c.Action();
      ADD_FAILURE() << c.What << ": no failure";
    } catch (const EComError& e) {
      EXPECT_EQ(e.what(), c.Text) << c.What;
      EXPECT_EQ(e.Step, c.Step) << c.What;
      EXPECT_EQ(e.OsError, c.OsError) << c.What;
    }
    EXPECT_FALSE(closed.IsOpen()) << c.What;
  }
  EXPECT_TRUE(open.IsOpen());
  open.Close();
  EXPECT_EQ(FailureOf([&] { open.ReadByte(10); }), "Port Not Open");
  open.Close();  // harmless a second time
}

// A pseudo-terminal has neither modem lines nor break: asking for them is no failure there, so
// kivprog-sim can be used as it is. Hung up, it fails like an unplugged port.
TEST(PosixSerialLine, PseudoTerminalHasNoModemLinesOrBreakToRefuse) {
  TPty pty;
  TPosixSerialLine line;
  line.Open(pty.Slave, 1197440);
  for (const bool on : {true, false}) {
    EXPECT_EQ(FailureOf([&] { line.SetRts(on); }), "no failure") << on;
    EXPECT_EQ(FailureOf([&] { line.SetDtr(on); }), "no failure") << on;
    EXPECT_EQ(FailureOf([&] { line.SetBreak(on); }), "no failure") << on;
  }
  pty.CloseMaster();
  EXPECT_EQ(FailureOf([&] { line.SetRts(true); }), "EscapeCommFunction function failed (Error: 5)");
  EXPECT_EQ(FailureOf([&] { line.SetBreak(true); }),
            "EscapeCommFunction function failed (Error: 5)");
}

// Only a pseudo-terminal is forgiven: anything else that refuses the same requests, as a serial
// port without modem lines would, gives the system's number for the line to report.
TEST(PosixSerialLine, ControlRefusedByAnythingButAPseudoTerminalIsAFailure) {
  TPty pty;
  const std::string file = testing::TempDir() + "kiv-control-not-a-port";
  std::ofstream(file) << "x";
  const int slave = open(pty.Slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  const int plain = open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  ASSERT_GE(null, 0);
  ASSERT_GE(plain, 0);
  const struct {
    const char* What;
    unsigned long Request;
    int Bits;
  } requests[] = {{"raise RTS", TIOCMBIS, TIOCM_RTS},
                  {"drop DTR", TIOCMBIC, TIOCM_DTR},
                  {"break on", TIOCSBRK, 0},
                  {"break off", TIOCCBRK, 0}};
  for (const auto& r : requests) {
    EXPECT_EQ(posix::ControlLine(slave, r.Request, r.Bits), 0) << r.What;
    EXPECT_EQ(posix::ControlLine(null, r.Request, r.Bits), ENOTTY) << r.What;
    EXPECT_EQ(posix::ControlLine(plain, r.Request, r.Bits), ENOTTY) << r.What;
  }
  close(slave);
  close(null);
  close(plain);
  std::remove(file.c_str());
}

TEST(PosixSerialLine, HungUpLineFailsAtOnceInsteadOfWaiting) {
  TPty pty;
  TPosixSerialLine line;
  line.Open(pty.Slave, 1197440);
  std::thread unplug([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    pty.CloseMaster();
  });
  const auto start = std::chrono::steady_clock::now();
  const std::string during = FailureOf([&] { line.ReadByte(5000); });
  unplug.join();
  EXPECT_LT(MsSince(start), 1000);
  EXPECT_EQ(during, "ReadFile function failed (Error: 5)");

  // And so does every later read or write, without waiting out its time-out.
  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(FailureOf([&] { line.ReadByte(5000); }), "ReadFile function failed (Error: 5)");
  const std::uint8_t b = 0x1B;
  EXPECT_EQ(FailureOf([&] { line.Write(&b, 1); }), "WriteFile function failed (Error: 5)");
  EXPECT_LT(MsSince(again), 1000);
}

TEST(PosixSerialLine, CloseGivesThePortBackItsSettings) {
  TPty pty;
  // Someone's terminal at 9600 in canonical mode with echo and hang-up on close: nothing like
  // the link's raw line.
  termios2 before = pty.SlaveSettings();
  before.c_cflag = (before.c_cflag & ~(CBAUD | CIBAUD)) | B9600 | (B9600 << IBSHIFT) | HUPCL;
  before.c_ispeed = before.c_ospeed = 9600;
  before.c_lflag |= ICANON | ECHO | ISIG;
  before.c_iflag |= ICRNL | IXON;
  ASSERT_EQ(ioctl(pty.Master, TCSETS2, &before), 0);
  before = pty.SlaveSettings();

  TPosixSerialLine line;
  line.Open(pty.Slave, 1066368);
  ASSERT_EQ(pty.SlaveSettings().c_ospeed, 1066368u);
  line.Close();
  const termios2 after = pty.SlaveSettings();
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_ospeed, 9600u);

  // So does a program that must end at once, without waiting for the close.
  line.Open(pty.Slave, 1197440);
  posix::ReleasePortsNow();
  EXPECT_EQ(pty.SlaveSettings().c_ospeed, 9600u);
  line.Close();  // nothing left to give back, and no harm done
  EXPECT_EQ(pty.SlaveSettings().c_ospeed, 9600u);
}

TEST(PosixSerialLine, OnlyASerialPortThatIsNotOurOwnTerminalOpens) {
  TPty pty, own;
  const std::string file = testing::TempDir() + "kiv-not-a-port";
  std::ofstream(file) << "x";
  // The test's standard input is made a terminal of its own for the moment.
  const int keptStdin = dup(0);
  const int ownFd = open(own.Slave.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(ownFd, 0);
  ASSERT_EQ(dup2(ownFd, 0), 0);
  const struct {
    std::string Port;
    std::string Text;
  } cases[] = {
      {file, "Unable to open com port (Error: 25)"},
      {"/dev/null", "Unable to open com port (Error: 25)"},
      {"/dev/tty", "Unable to open com port (Error: 16)"},
      {own.Slave, "Unable to open com port (Error: 16)"},
      {pty.Slave, "no failure"},
  };
  for (const auto& c : cases) {
    TPosixSerialLine line;
    EXPECT_EQ(FailureOf([&] { line.Open(c.Port, 115200); }), c.Text) << c.Port;
  }
  dup2(keptStdin, 0);
  close(keptStdin);
  close(ownFd);
  std::remove(file.c_str());
  // Refused before it was opened: the terminal kept its own settings.
  EXPECT_NE(own.SlaveSettings().c_ospeed, 115200u);
}
