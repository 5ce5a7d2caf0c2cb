#pragma once

#include <deque>
#include <string>

#include "Clock.h"
#include "Device.h"
#include "SerialLine.h"

namespace kiv::sim {

// The programmer stand-in as a serial line inside the process. The device answers as soon as a
// request is written; its bytes become readable on the given clock (virtual in tests, real for
// the workbench's simulated port).
class TSimLine final : public TSerialLine {
 public:
  TSimLine(TProgrammer& device, TClock& clock) : Device(device), Clock(clock) {}

  void Open(const std::string& name, std::uint32_t baud) override;
  void Close() override;
  bool IsOpen() const override { return Opened; }
  void SetBreak(bool on) override;
  void SetRts(bool on) override;
  void SetDtr(bool on) override;
  void Discard() override;
  void Write(const std::uint8_t* data, std::size_t count) override;
  int ReadByte(int timeoutMs) override;

  // Makes every later open fail as a missing port would, and cuts an open port: the next read or
  // write fails as an unplugged device's would.
  bool Unplugged = false;
  // An open port whose device was pulled off: reads and writes fail until it is closed, and the
  // next opening finds the device back.
  bool Cut = false;

 private:
  void CheckOpen() const;

  TProgrammer& Device;
  TClock& Clock;
  bool Opened = false;
  struct TPending {
    std::int64_t ReadyAt;
    std::uint8_t Value;
  };
  std::deque<TPending> Input;
};

}  // namespace kiv::sim
