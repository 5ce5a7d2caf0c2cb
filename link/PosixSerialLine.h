#pragma once

#include "PosixLineSettings.h"
#include "SerialLine.h"

namespace kiv {

namespace posix {
// What a port looked like before the link changed it, and what closing gives back.
struct TPortState {
  TSavedLineSettings Settings;
  int ModemLines = 0;
  bool ModemLinesValid = false;
};
}  // namespace posix

// The serial port on termios. The descriptor stays non-blocking; every wait is a poll with the
// time left of the caller's total, so a read or write can never hang past its time-out.
class TPosixSerialLine final : public TSerialLine {
 public:
  TPosixSerialLine() = default;
  ~TPosixSerialLine() override;
  TPosixSerialLine(const TPosixSerialLine&) = delete;
  TPosixSerialLine& operator=(const TPosixSerialLine&) = delete;

  void Open(const std::string& name, std::uint32_t baud) override;
  void Close() override;
  bool IsOpen() const override { return Fd >= 0; }

  void SetBreak(bool on) override;
  void SetRts(bool on) override;
  void SetDtr(bool on) override;
  void Discard() override;
  void Write(const std::uint8_t* data, std::size_t count) override;
  int ReadByte(int timeoutMs) override;

 private:
  void SetModemLine(int line, bool on);

  int Fd = -1;
  posix::TPortState Found;
  int Slot = -1;  // where the open port is registered for ReleasePortsNow, -1 if nowhere
};

namespace posix {

// Whether name is the terminal this process runs in: /dev/tty, the controlling terminal, or the
// terminal of its standard input, output or error. Such a port is never opened: writing frames
// into the user's own terminal helps nobody.
bool IsOwnTerminal(const std::string& name);

// Whether fd is the slave side of a pseudo-terminal (kivprog-sim's terminal, for one): a terminal
// with no modem lines and no break behind it. One file per platform says how it is told.
bool IsPseudoTerminal(int fd);

// Carries out a request on the line's control signals (TIOCSBRK, TIOCCBRK, or TIOCMBIS and
// TIOCMBIC with bits) and returns 0 or the errno to report. A pseudo-terminal has no such signals
// to set, and its "no such request" is taken as done: what is at its other end can only judge
// by the line rate. Any other refusal, and every refusal by a real port, is a failure.
int ControlLine(int fd, unsigned long request, int bits = 0);

// For a program that must end at once (a second interrupt): gives every open port back its
// settings, modem lines and shared use, without closing it. Only system calls that are safe in
// a signal handler.
void ReleasePortsNow();

}  // namespace posix

}  // namespace kiv
