#include "PosixSerialLine.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "PosixLineSettings.h"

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

// The exclusive flag belongs to the terminal, not to the descriptor. A pty slave outlives our
// close while its master stays open, and with the flag left set every later open by a user other
// than root would be refused.
void ReleaseFd(int fd, bool exclusive) {
  if (exclusive) ioctl(fd, TIOCNXCL);
  ::close(fd);  // drops the flock as well
}

}  // namespace

TPosixSerialLine::~TPosixSerialLine() {
  Close();
}

void TPosixSerialLine::Open(const std::string& name, std::uint32_t baud) {
  Close();
  // An empty port box means no port at all, reported like a missing one.
  if (name.empty()) ThrowComError(ComText::Open, ENOENT);
  const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) ThrowComError(ComText::Open, errno);
  bool exclusive = false;
  const auto fail = [&](const char* step, int code) {
    ReleaseFd(fd, exclusive);
    ThrowComError(step, code);
  };

  // TIOCEXCL does not hold back root, so our own copies also meet at an advisory lock. It comes
  // first: a copy that finds the port taken must not touch the holder's exclusive flag or lines.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    fail(WouldBlock(e) ? ComText::Open : ComText::Lock, e);
  }
#ifdef TIOCGEXCL
  // Another program holds the port exclusively; only root got this far, and it must not barge in.
  int taken = 0;
  if (ioctl(fd, TIOCGEXCL, &taken) == 0 && taken) fail(ComText::Open, EBUSY);
#endif
  if (ioctl(fd, TIOCEXCL) != 0) fail(ComText::Lock, errno);
  exclusive = true;

  // The kernel raises RTS and DTR on open; the programmer must see them inactive until the link
  // raises them itself. A pseudo-terminal has no modem lines, so there is nothing to clear.
  const int lines = TIOCM_RTS | TIOCM_DTR;
  if (ioctl(fd, TIOCMBIC, &lines) != 0 && errno != ENOTTY && errno != EINVAL)
    fail(ComText::Escape, errno);

  if (const int e = posix::ApplyLineSettings(fd, baud)) fail(ComText::SetState, e);
  Fd = fd;
}

void TPosixSerialLine::Close() {
  if (Fd < 0) return;
  ReleaseFd(Fd, true);
  Fd = -1;
}

void TPosixSerialLine::SetBreak(bool on) {
  if (Fd < 0) throw EComError(ComText::NotOpen);
  if (ioctl(Fd, on ? TIOCSBRK : TIOCCBRK) != 0) ThrowComError(ComText::Escape, errno);
}

void TPosixSerialLine::SetModemLine(int line, bool on) {
  if (Fd < 0) throw EComError(ComText::NotOpen);
  if (ioctl(Fd, on ? TIOCMBIS : TIOCMBIC, &line) != 0) ThrowComError(ComText::Escape, errno);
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

std::unique_ptr<TSerialLine> MakeSystemSerialLine() {
  return std::make_unique<TPosixSerialLine>();
}

}  // namespace kiv
