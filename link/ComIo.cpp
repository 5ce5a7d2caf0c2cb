#include "ComIo.h"

#include <cstdio>
#include <cstring>

namespace kiv {

namespace {
constexpr int BreakPauseMs = 20;      // before the break and for its length
constexpr int ConTestSettleMs = 100;  // after opening, before RTS and DTR
constexpr int ConTestRaisedMs = 20;   // after raising RTS and DTR
}  // namespace

TComIo::TComIo(TSerialLine& line, TClock& clock, std::function<std::string()> portName)
    : Line(line), Clock(clock), PortName(std::move(portName)) {}

TComIo::~TComIo() {
  Line.Close();
}

void TComIo::Open(std::uint32_t baud) {
  const std::string name = PortName ? PortName() : std::string();
  if (Line.IsOpen())
    Line.Reopen(name, baud);
  else
    Line.Open(name, baud);
}

void TComIo::Connect(std::uint32_t baud) {
  Open(baud);
  Clock.Sleep(BreakPauseMs);
  Line.SetBreak(true);
  Clock.Sleep(BreakPauseMs);
  Line.SetBreak(false);
}

void TComIo::ConTest() {
  Open(Baud::TestFirmware);
  Clock.Sleep(ConTestSettleMs);
  Line.SetRts(true);
  Line.SetDtr(true);
  Clock.Sleep(ConTestRaisedMs);
}

void TComIo::DisConnect() {
  if (Line.IsOpen()) Line.Close();
}

bool TComIo::IsOpen() const {
  return Line.IsOpen();
}

void TComIo::NewOut(std::uint8_t com) {
  OutCom = com;
  OutPos = 0;
}

// The request area holds 268 bytes like the answer's. A request that would pass it is a fault of
// the caller; it is refused before a byte lands outside the buffer.
void TComIo::Reserve(std::size_t bytes) {
  if (OutPos < 0 || static_cast<std::size_t>(OutPos) + bytes > OutBuf.size())
    throw EComError("Request too long: more than " + std::to_string(Frame::MaxData) +
                    " data bytes");
}

void TComIo::AddOut(TWidth w, std::uint32_t data) {
  const std::size_t n = w == TWidth::TBYTE ? 1 : w == TWidth::TWORD ? 2 : 4;
  Reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    OutBuf[OutPos++] = static_cast<std::uint8_t>(data >> (8 * i));
}

void TComIo::AddData(const std::uint8_t* ptr, std::uint16_t anz) {
  Reserve(anz);
  if (anz) std::memcpy(OutBuf.data() + OutPos, ptr, anz);
  OutPos += anz;
}

int TComIo::ComAction(int Timeout) {
  SendFrame(OutBuf.data(), static_cast<std::uint16_t>(OutPos), OutCom);
  const int r = ReceiveAnswer(Timeout);
  if (r < 0) return r;
  return InMsg.Status;
}

void TComIo::SendFrame(const std::uint8_t* data, std::uint16_t count, std::uint8_t com) {
  Seq = static_cast<std::uint8_t>(Seq + 1);
  std::array<std::uint8_t, Frame::MaxData + Frame::Overhead> buf;
  const std::size_t n = count + Frame::Overhead;
  buf[0] = Frame::Start;
  buf[1] = Seq;
  buf[2] = static_cast<std::uint8_t>(count);
  buf[3] = static_cast<std::uint8_t>(count >> 8);
  buf[4] = com;
  buf[5] = Frame::Separator;
  std::memcpy(buf.data() + Frame::HeaderSize, data, count);
  std::uint8_t x = 0;
  for (std::size_t i = 0; i < n - 1; ++i)
    x ^= buf[i];
  buf[n - 1] = x;
  Line.Discard();
  if (Trace) Trace(true, buf.data(), n);
  Line.Write(buf.data(), n);
}

int TComIo::ReadByte(int timeoutMs) {
  const int b = Line.ReadByte(timeoutMs);
  if (b >= 0 && Trace) Received.push_back(static_cast<std::uint8_t>(b));
  return b;
}

int TComIo::ReceiveAnswer(int Timeout) {
  Received.clear();
  const int r = [&]() -> int {
    int b = ReadByte(Timeout);
    if (b != Frame::Start) return Result::NoAnswer;
    std::uint8_t x = Frame::Start;

    if ((b = ReadByte(Frame::ByteTimeoutMs)) < 0) return Result::Corrupted;
    InMsg.Sequence = static_cast<std::uint8_t>(b);
    if (InMsg.Sequence != Seq) return Result::WrongSequence;
    x ^= static_cast<std::uint8_t>(b);

    if ((b = ReadByte(Frame::ByteTimeoutMs)) < 0) return Result::Corrupted;
    InMsg.Count = static_cast<std::uint16_t>(b);
    x ^= static_cast<std::uint8_t>(b);

    if ((b = ReadByte(Frame::ByteTimeoutMs)) < 0) return Result::Corrupted;
    const unsigned count = InMsg.Count + 256u * static_cast<unsigned>(b);
    x ^= static_cast<std::uint8_t>(b);
    // No answer may carry more than Data holds: such a frame is refused as corrupted before a
    // single data byte is stored, and what is left of it goes with the next discard.
    if (count > Frame::MaxData) {
      InMsg.Count = 0;
      return Result::Corrupted;
    }
    InMsg.Count = static_cast<std::uint16_t>(count);

    if ((b = ReadByte(Frame::ByteTimeoutMs)) < 0) return Result::Corrupted;
    InMsg.Status = static_cast<std::uint8_t>(b);
    x ^= static_cast<std::uint8_t>(b);

    if ((b = ReadByte(Frame::ByteTimeoutMs)) != Frame::Separator) return Result::WrongChecksum;
    x ^= Frame::Separator;

    for (unsigned i = 0; i < count; ++i) {
      if ((b = ReadByte(Frame::ByteTimeoutMs)) < 0) return Result::Corrupted;
      InMsg.Data[i] = static_cast<std::uint8_t>(b);
      x ^= static_cast<std::uint8_t>(b);
    }

    if ((b = ReadByte(Frame::ByteTimeoutMs)) < 0 || b != x) return Result::WrongChecksum;
    return static_cast<int>(count);
  }();
  if (Trace) Trace(false, Received.data(), Received.size());
  return r;
}

std::string TComIo::ErrToStr(int err) {
  switch (err) {
    case Result::Corrupted:
      return "RECEIVE DATA CORRUPTED";
    case Result::NoAnswer:
      return "NO ANSWER";
    case Result::WrongSequence:
      return "WRONG SEQUENCE";
    case Result::WrongChecksum:
      return "WRONG CHECKSUM";
    case Status::UnknownCommand:
      return "UNKNOWN COMMAND";
    case Status::UnknownFunction:
      return "UNKNOWN FUNCTION";
    case Status::WrongParameterCount:
      return "WRONG PARAMETER COUNT";
    case Status::CryptError:
      return "CRYPT ERROR";
    case Status::ValueRangeError:
      return "VALUE/RANGE ERROR";
    default: {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned>(err));
      return buf;
    }
  }
}

}  // namespace kiv
