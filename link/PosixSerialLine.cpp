#include "PosixSerialLine.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>

namespace kiv {

namespace {

std::int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// poll counts whole milliseconds; rounding up keeps a wait from ending before its deadline.
int PollMs(std::int64_t leftNs) {
  const std::int64_t ms = (leftNs + 999'999) / 1'000'000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

bool WouldBlock(int e) {
  return e == EAGAIN || e == EWOULDBLOCK;
}

// RTS and DTR go back as they were; the other modem bits are inputs or belong to the driver.
void RestoreModemLines(int fd, const posix::TPortState& state) {
  if (!state.ModemLinesValid) return;
  const int rts = TIOCM_RTS, dtr = TIOCM_DTR;
  ioctl(fd, state.ModemLines & TIOCM_RTS ? TIOCMBIS : TIOCMBIC, &rts);
  ioctl(fd, state.ModemLines & TIOCM_DTR ? TIOCMBIS : TIOCMBIC, &dtr);
}

// New settings take effect at once, so a rate change would garble bytes still in the driver.
// No flow control is on, so they drain in bounded time; the bound keeps a stuck driver from
// holding the close.
void DrainBriefly(int fd) {
  constexpr int MaxWaitMs = 500;
  for (int waited = 0; waited < MaxWaitMs; ++waited) {
    int pending = 0;
    if (ioctl(fd, TIOCOUTQ, &pending) != 0 || pending <= 0) return;
    const timespec ms{0, 1'000'000};
    nanosleep(&ms, nullptr);
  }
}

// Gives the port back as it was found. The exclusive flag belongs to the terminal, not to the
// descriptor: a pty slave outlives our close while its master stays open, and with the flag left
// set every later open by a user other than root would be refused.
void GiveBack(int fd, const posix::TPortState& state) {
  RestoreModemLines(fd, state);
  posix::RestoreLineSettings(fd, state.Settings);
  ioctl(fd, TIOCNXCL);
}

// Copies of the open ports' states for ReleasePortsNow, which runs in a signal handler and so
// cannot walk the line objects. A slot's descriptor is set last when filled and taken first when
// given back; -2 marks a slot being filled or emptied.
struct TPortSlot {
  std::atomic<int> Fd{-1};
  posix::TPortState State;
};
constexpr int PortSlots = 16;
TPortSlot Slots[PortSlots];

int Register(int fd, const posix::TPortState& state) {
  for (int i = 0; i < PortSlots; ++i) {
    int free = -1;
    if (!Slots[i].Fd.compare_exchange_strong(free, -2)) continue;
    Slots[i].State = state;
    Slots[i].Fd.store(fd);
    return i;
  }
  return -1;  // more ports than slots: those are given back on their close only
}

dev_t DeviceOf(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISCHR(st.st_mode) ? st.st_rdev : 0;
}

// The controlling terminal as the kernel's process table gives it (Linux); 0 where there is
// none or no such table.
dev_t ControllingTerminal() {
  std::FILE* f = std::fopen("/proc/self/stat", "re");
  if (!f) return 0;
  char buf[1024];
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // The command name may hold blanks and parentheses; the fields start after the last ')'.
  const char* p = nullptr;
  for (const char* c = buf; *c; ++c)
    if (*c == ')') p = c;
  int pid = 0, session = 0, ttyNr = 0;
  char state = 0;
  if (!p || std::sscanf(p + 1, " %c %d %d %d %d", &state, &pid, &pid, &session, &ttyNr) != 5)
    return 0;
  if (ttyNr == 0) return 0;
  const unsigned major = (static_cast<unsigned>(ttyNr) >> 8) & 0xFFF;
  const unsigned minor =
      (static_cast<unsigned>(ttyNr) & 0xFF) | ((static_cast<unsigned>(ttyNr) >> 12) & 0xFFF00);
  return makedev(major, minor);
}

}  // namespace

namespace posix {

bool IsOwnTerminal(const std::string& name) {
  const dev_t device = DeviceOf(name.c_str());
  if (device == 0) return false;
  if (device == DeviceOf("/dev/tty") || device == ControllingTerminal()) return true;
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat st {};
    if (isatty(fd) && ::fstat(fd, &st) == 0 && st.st_rdev == device) return true;
  }
  return false;
}

int ControlLine(int fd, unsigned long request, int bits) {
  if (ioctl(fd, request, &bits) == 0) return 0;
  const int e = errno;
  // A pseudo-terminal that has hung up answers EIO like an unplugged port, and that stays a
  // failure: only the answers for a request the terminal does not know are forgiven.
  if ((e == ENOTTY || e == EINVAL) && IsPseudoTerminal(fd)) return 0;
  return e;
}

void ReleasePortsNow() {
  for (TPortSlot& slot : Slots) {
    const int fd = slot.Fd.exchange(-2);
    // A port given back stays marked until its own Close, so no other port takes its slot.
    if (fd >= 0)
      GiveBack(fd, slot.State);
    else if (fd == -1)
      slot.Fd.store(-1);
  }
}

}  // namespace posix

TPosixSerialLine::~TPosixSerialLine() {
  Close();
}

void TPosixSerialLine::Open(const std::string& name, std::uint32_t baud) {
  Close();
  // An empty port box means no port at all, reported like a missing one.
  if (name.empty()) ThrowComError(ComText::Open, ENOENT);
  // Refused before it is opened: even an open with its settings untouched would be one too many.
  if (posix::IsOwnTerminal(name)) ThrowComError(ComText::Open, EBUSY);
  const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) ThrowComError(ComText::Open, errno);
  posix::TPortState state;
  bool ours = false;  // whether the port's settings and exclusive flag are ours to give back
  const auto fail = [&](const char* step, int code) {
    if (ours) GiveBack(fd, state);
    ::close(fd);  // drops the flock as well
    ThrowComError(step, code);
  };

  // A regular file or /dev/null opens like any file; it is no serial port.
  if (!isatty(fd)) fail(ComText::Open, ENOTTY);
  // TIOCEXCL does not hold back root, so our own copies also meet at an advisory lock. It comes
  // first: a copy that finds the port taken must not touch the holder's exclusive flag or lines.
  // Taken is "busy", whichever of the two found it.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    if (WouldBlock(e)) fail(ComText::Open, EBUSY);
    fail(ComText::Lock, e);
  }
#ifdef TIOCGEXCL
  // Another program holds the port exclusively; only root got this far, and it must not barge in.
  int taken = 0;
  if (ioctl(fd, TIOCGEXCL, &taken) == 0 && taken) fail(ComText::Open, EBUSY);
#endif
  if (const int e = posix::SaveLineSettings(fd, state.Settings)) fail(ComText::SetState, e);
  state.ModemLinesValid = ioctl(fd, TIOCMGET, &state.ModemLines) == 0;
  if (ioctl(fd, TIOCEXCL) != 0) fail(ComText::Lock, errno);
  ours = true;

  // The kernel raises RTS and DTR on open; the programmer must see them inactive until the link
  // raises them itself. A pseudo-terminal has no modem lines, so there is nothing to clear.
  const int lines = TIOCM_RTS | TIOCM_DTR;
  if (ioctl(fd, TIOCMBIC, &lines) != 0 && errno != ENOTTY && errno != EINVAL)
    fail(ComText::Escape, errno);

  if (const int e = posix::ApplyLineSettings(fd, baud)) fail(ComText::SetState, e);
  Fd = fd;
  Found = state;
  Slot = Register(fd, state);
}

void TPosixSerialLine::Close() {
  if (Fd < 0) return;
  // Unregistered first: once a signal handler has given the port back, it is not done twice.
  bool givenBack = false;
  if (Slot >= 0) {
    givenBack = Slots[Slot].Fd.exchange(-2) != Fd;
    Slots[Slot].Fd.store(-1);
  }
  if (!givenBack) {
    DrainBriefly(Fd);
    GiveBack(Fd, Found);
  }
  ::close(Fd);  // drops the flock as well
  Fd = -1;
  Slot = -1;
}

void TPosixSerialLine::SetBreak(bool on) {
  if (Fd < 0) throw EComError(ComText::NotOpen);
  if (const int e = posix::ControlLine(Fd, on ? TIOCSBRK : TIOCCBRK))
    ThrowComError(ComText::Escape, e);
}

void TPosixSerialLine::SetModemLine(int line, bool on) {
  if (Fd < 0) throw EComError(ComText::NotOpen);
  if (const int e = posix::ControlLine(Fd, on ? TIOCMBIS : TIOCMBIC, line))
    ThrowComError(ComText::Escape, e);
}

void TPosixSerialLine::SetRts(bool on) {
  SetModemLine(TIOCM_RTS, on);
}
void TPosixSerialLine::SetDtr(bool on) {
  SetModemLine(TIOCM_DTR, on);
}

void TPosixSerialLine::Discard() {
  if (Fd >= 0) tcflush(Fd, TCIOFLUSH);
}

void TPosixSerialLine::Write(const std::uint8_t* data, std::size_t count) {
  if (Fd < 0) throw EComError(ComText::NotOpen);
  const std::int64_t deadline = NowNs() + std::int64_t{WriteTimeoutMs(count)} * 1'000'000;
  std::size_t done = 0;
  bool dead = false;
  while (done < count) {
    const ssize_t n = ::write(Fd, data + done, count - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && !WouldBlock(errno)) ThrowComError(ComText::Write, errno);
    // poll said hung up or failed and still nothing goes out: waiting on would only spin.
    if (dead) ThrowComError(ComText::Write, EIO);
    const std::int64_t left = deadline - NowNs();
    // Like the driver's write time-out this only bounds the wait; what did not go out is not
    // counted, and the answer that never comes tells the rest.
    if (left <= 0) return;
    pollfd p{Fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, PollMs(left));
    if (r < 0) {
      if (errno == EINTR) continue;
      ThrowComError(ComText::Poll, errno);
    }
    if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) dead = true;
  }
}

// One byte per call and nothing kept back: the exchange reads each byte with its own time-out.
// The read comes first because during an answer the byte is usually there already, which makes
// it one system call per byte; poll is only needed when the buffer is empty.
int TPosixSerialLine::ReadByte(int timeoutMs) {
  if (Fd < 0) throw EComError(ComText::NotOpen);
  const std::int64_t deadline = NowNs() + std::int64_t{timeoutMs > 0 ? timeoutMs : 0} * 1'000'000;
  bool dead = false;
  for (;;) {
    std::uint8_t b = 0;
    const ssize_t n = ::read(Fd, &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && !WouldBlock(errno)) ThrowComError(ComText::Read, errno);
    // With VMIN and VTIME at 0 an empty buffer reads as 0 bytes, and so does a line that has hung
    // up (device unplugged) while poll keeps calling it ready. That is a dead port, not a wait.
    if (dead) ThrowComError(ComText::Read, EIO);
    const std::int64_t left = deadline - NowNs();
    if (left <= 0) return -1;
    pollfd p{Fd, POLLIN, 0};
    const int r = ::poll(&p, 1, PollMs(left));
    if (r < 0) {
      if (errno == EINTR) continue;
      ThrowComError(ComText::Poll, errno);
    }
    if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) dead = true;
  }
}

std::unique_ptr<TSerialLine> MakeLocalSerialLine() {
  return std::make_unique<TPosixSerialLine>();
}

}  // namespace kiv
