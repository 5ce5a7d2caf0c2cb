#pragma once

#include "SerialLine.h"

namespace kiv {

// The serial port on the Win32 communications API. Every step reports GetLastError() on failure.
class TWin32SerialLine final : public TSerialLine {
 public:
  TWin32SerialLine() = default;
  ~TWin32SerialLine() override;
  TWin32SerialLine(const TWin32SerialLine&) = delete;
  TWin32SerialLine& operator=(const TWin32SerialLine&) = delete;

  // name is "COM3" or already "\\.\COM3"; the prefix is what reaches ports above COM9.
  void Open(const std::string& name, std::uint32_t baud) override;
  void Close() override;
  bool IsOpen() const override { return Handle != nullptr; }

  void SetBreak(bool on) override;
  void SetRts(bool on) override;
  void SetDtr(bool on) override;
  void Discard() override;
  void Write(const std::uint8_t* data, std::size_t count) override;
  int ReadByte(int timeoutMs) override;

 private:
  void Escape(unsigned long function);
  // Hands the read time-out to the driver, together with the fixed write time-outs.
  void ApplyTimeouts(int readTimeoutMs);

  void* Handle = nullptr;  // HANDLE of the open port, nullptr when closed
  int ReadTimeoutInForce = 0;
  // The port's DCB and COMMTIMEOUTS as found at the opening; kept as bytes so that this header
  // needs no <windows.h>.
  alignas(8) unsigned char FoundState[64] = {};
  alignas(8) unsigned char FoundTimeouts[32] = {};
  bool FoundValid = false;
};

}  // namespace kiv
