#include "Win32SerialLine.h"
#include "Win32Text.h"

#include <windows.h>

#include <cstring>

namespace kiv {

namespace {

constexpr DWORD DriverBufferBytes = 1024;
constexpr DWORD WriteMsPerByte = 100;
constexpr DWORD WriteMsConstant = 1000;
static_assert(WriteTimeoutMs(1) == static_cast<int>(WriteMsPerByte + WriteMsConstant));

[[noreturn]] void ThrowLastError(const char* step) {
  ThrowComError(step, static_cast<int>(GetLastError()));
}

std::wstring DevicePath(const std::string& name) {
  std::string path = name.rfind("\\\\.\\", 0) == 0 ? name : "\\\\.\\" + name;
  return win32::Wide(path);
}

}  // namespace

TWin32SerialLine::~TWin32SerialLine() {
  Close();
}

void TWin32SerialLine::Open(const std::string& name, std::uint32_t baud) {
  Close();
  const HANDLE h = CreateFileW(DevicePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) ThrowLastError(ComText::Open);
  Handle = h;
  // A failed step leaves the port closed, with the step's own error number.
  const auto fail = [this](const char* step) {
    const DWORD e = GetLastError();
    Close();
    ThrowComError(step, static_cast<int>(e));
  };

  if (!SetupComm(h, DriverBufferBytes, DriverBufferBytes)) fail(ComText::Setup);

  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(h, &dcb)) fail(ComText::SetState);
  // What the port was set to before, given back on close. The modem lines go with it: Windows
  // keeps DTR and RTS as the control modes of the state block.
  static_assert(sizeof(DCB) <= sizeof FoundState && sizeof(COMMTIMEOUTS) <= sizeof FoundTimeouts);
  std::memcpy(FoundState, &dcb, sizeof dcb);
  COMMTIMEOUTS found{};
  FoundValid = GetCommTimeouts(h, &found) != 0;
  std::memcpy(FoundTimeouts, &found, sizeof found);
  dcb.BaudRate = baud;  // any number; the driver takes it as it is
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  // Disabled, not just low: only the program's own EscapeCommFunction calls move them.
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  if (!SetCommState(h, &dcb)) fail(ComText::SetState);

  ReadTimeoutInForce = 0;
  COMMTIMEOUTS t{};
  t.ReadIntervalTimeout = MAXDWORD;  // with the rest at 0: a read takes what is there, no wait
  t.WriteTotalTimeoutMultiplier = WriteMsPerByte;
  t.WriteTotalTimeoutConstant = WriteMsConstant;
  if (!SetCommTimeouts(h, &t)) fail(ComText::SetTimeouts);
}

void TWin32SerialLine::Close() {
  if (!Handle) return;
  const HANDLE h = static_cast<HANDLE>(Handle);
  if (FoundValid) {
    DCB dcb{};
    COMMTIMEOUTS timeouts{};
    std::memcpy(&dcb, FoundState, sizeof dcb);
    std::memcpy(&timeouts, FoundTimeouts, sizeof timeouts);
    SetCommState(h, &dcb);
    SetCommTimeouts(h, &timeouts);
  }
  FoundValid = false;
  CloseHandle(h);
  Handle = nullptr;
}

void TWin32SerialLine::Escape(unsigned long function) {
  if (!Handle) throw EComError(ComText::NotOpen);
  if (!EscapeCommFunction(static_cast<HANDLE>(Handle), function)) ThrowLastError(ComText::Escape);
}

void TWin32SerialLine::SetBreak(bool on) {
  Escape(on ? SETBREAK : CLRBREAK);
}
void TWin32SerialLine::SetRts(bool on) {
  Escape(on ? SETRTS : CLRRTS);
}
void TWin32SerialLine::SetDtr(bool on) {
  Escape(on ? SETDTR : CLRDTR);
}

void TWin32SerialLine::Discard() {
  if (Handle) PurgeComm(static_cast<HANDLE>(Handle), PURGE_RXCLEAR | PURGE_TXCLEAR);
}

void TWin32SerialLine::Write(const std::uint8_t* data, std::size_t count) {
  if (!Handle) throw EComError(ComText::NotOpen);
  DWORD written = 0;
  // The driver's write time-out bounds the call; how much went out is not looked at.
  if (!WriteFile(static_cast<HANDLE>(Handle), data, static_cast<DWORD>(count), &written, nullptr))
    ThrowLastError(ComText::Write);
}

void TWin32SerialLine::ApplyTimeouts(int readTimeoutMs) {
  COMMTIMEOUTS t{};
  // Both at MAXDWORD with a constant in between: the read returns as soon as one byte is there,
  // or after the constant when none came. A time-out of 0 is the plain "take what is there".
  t.ReadIntervalTimeout = MAXDWORD;
  if (readTimeoutMs > 0) {
    t.ReadTotalTimeoutMultiplier = MAXDWORD;
    t.ReadTotalTimeoutConstant = static_cast<DWORD>(readTimeoutMs);
  }
  t.WriteTotalTimeoutMultiplier = WriteMsPerByte;
  t.WriteTotalTimeoutConstant = WriteMsConstant;
  if (!SetCommTimeouts(static_cast<HANDLE>(Handle), &t)) ThrowLastError(ComText::SetTimeouts);
  ReadTimeoutInForce = readTimeoutMs;
}

int TWin32SerialLine::ReadByte(int timeoutMs) {
  if (!Handle) throw EComError(ComText::NotOpen);
  if (timeoutMs < 0) timeoutMs = 0;
  // Every byte of an answer has the same time-out; telling the driver again each time would
  // cost a driver call per byte for nothing.
  if (timeoutMs != ReadTimeoutInForce) ApplyTimeouts(timeoutMs);
  const HANDLE h = static_cast<HANDLE>(Handle);
  std::uint8_t b = 0;
  DWORD got = 0;
  if (!ReadFile(h, &b, 1, &got, nullptr)) ThrowLastError(ComText::Read);
  DWORD errors = 0;
  COMSTAT stat{};
  // Resets the line error flags (overrun, framing, break) that the read may have left set.
  if (!ClearCommError(h, &errors, &stat)) ThrowLastError(ComText::ClearError);
  return got == 1 ? b : -1;
}

std::unique_ptr<TSerialLine> MakeLocalSerialLine() {
  return std::make_unique<TWin32SerialLine>();
}

}  // namespace kiv
