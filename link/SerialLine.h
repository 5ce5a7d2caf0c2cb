#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace kiv {

// A failure of the serial layer or of a request being built: the step that failed and, for a
// failure of the operating system, its error number (errno here, GetLastError() on Windows). The
// text is what the user reads: the step, then " (Error: N)" when there is a number. Whoever needs
// the step or the number reads these fields, never the text.
class EComError : public std::runtime_error {
 public:
  explicit EComError(const std::string& step);
  EComError(const std::string& step, int osError);

  std::string Step;
  std::optional<int> OsError;
};

// Texts of the failed steps; "<step> (Error: <errno>)" is what reaches the user.
namespace ComText {
inline constexpr const char* Open = "Unable to open com port";
inline constexpr const char* SetState = "SetCommState function failed";
inline constexpr const char* SetTimeouts = "SetCommTimeouts failed";
inline constexpr const char* Setup = "SetupComm function failed";
inline constexpr const char* Escape = "EscapeCommFunction function failed";
inline constexpr const char* Write = "WriteFile function failed";
inline constexpr const char* Read = "ReadFile function failed";
inline constexpr const char* ClearError = "ClearCommError function failed";
inline constexpr const char* NotOpen = "Port Not Open";
// Steps of the POSIX layer that have no twin on Windows, worded by the same pattern.
inline constexpr const char* Lock = "Unable to lock com port";
inline constexpr const char* Poll = "poll function failed";
}  // namespace ComText

// Throws EComError(step, code).
[[noreturn]] void ThrowComError(const char* step, int code);

// The serial port as the link sees it: 8N1, no flow control, raw 8-bit transfer, RTS and DTR
// inactive from the moment the port opens.
class TSerialLine {
 public:
  virtual ~TSerialLine() = default;

  // Opens the named port with exclusive access at any integer rate.
  virtual void Open(const std::string& name, std::uint32_t baud) = 0;
  // Closes the port if it is open; never fails.
  virtual void Close() = 0;
  // Opens the port again, as Close and then Open do. A line that can keep what stands behind the
  // port across the two (the connection to a serial server) keeps it, and sets the port up as a
  // fresh opening does.
  virtual void Reopen(const std::string& name, std::uint32_t baud) {
    Close();
    Open(name, baud);
  }
  virtual bool IsOpen() const = 0;

  virtual void SetBreak(bool on) = 0;
  virtual void SetRts(bool on) = 0;
  virtual void SetDtr(bool on) = 0;
  // Discards whatever waits in the receive and transmit buffers. Failures are ignored.
  virtual void Discard() = 0;
  // Blocks until the driver has taken all bytes or the write time-out (100 ms per byte plus
  // 1000 ms) has run out.
  virtual void Write(const std::uint8_t* data, std::size_t count) = 0;
  // The next received byte (0 to 255), or -1 when none arrived within timeoutMs in total.
  virtual int ReadByte(int timeoutMs) = 0;
};

// A line that hands each opening to one of the lines it holds, chosen by the port's name, and
// passes everything else on to the line that took the last opening. Until the first opening that
// is the line a subclass names first.
class TRoutingLine : public TSerialLine {
 public:
  void Open(const std::string& name, std::uint32_t baud) final {
    Close();
    Current = &LineFor(name);
    Current->Open(name, baud);
  }
  // The same line opened again keeps what it can; another one takes over the port.
  void Reopen(const std::string& name, std::uint32_t baud) final {
    if (&LineFor(name) == Current)
      Current->Reopen(name, baud);
    else
      Open(name, baud);
  }
  bool IsOpen() const final { return Current->IsOpen(); }
  void SetBreak(bool on) final { Current->SetBreak(on); }
  void SetRts(bool on) final { Current->SetRts(on); }
  void SetDtr(bool on) final { Current->SetDtr(on); }
  void Discard() final { Current->Discard(); }
  void Write(const std::uint8_t* data, std::size_t count) final { Current->Write(data, count); }
  int ReadByte(int timeoutMs) final { return Current->ReadByte(timeoutMs); }

 protected:
  explicit TRoutingLine(TSerialLine& first) : Current(&first) {}
  virtual TSerialLine& LineFor(const std::string& name) = 0;

 private:
  TSerialLine* Current;
};

// The port a name stands for, chosen at each opening: a serial port on a serial server for
// "rfc2217://HOST:PORT", the serial port of the operating system this program runs on otherwise.
std::unique_ptr<TSerialLine> MakeSystemSerialLine();
// The serial port of the operating system alone.
std::unique_ptr<TSerialLine> MakeLocalSerialLine();

// Write time-out of the port: 100 ms per byte plus 1000 ms for the whole write.
constexpr int WriteTimeoutMs(std::size_t count) {
  return static_cast<int>(100 * count + 1000);
}

}  // namespace kiv
