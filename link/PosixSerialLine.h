#pragma once

#include "SerialLine.h"

namespace kiv {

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
};

}  // namespace kiv
