#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Clock.h"
#include "SerialLine.h"

namespace kiv {

// Frame layout and the link's fixed values.
namespace Frame {
inline constexpr std::uint8_t Start = 0x1B;      // ESC, first byte of every frame
inline constexpr std::uint8_t Separator = 0x0E;  // sixth byte of every frame
inline constexpr std::size_t HeaderSize = 6;     // ESC, sequence, count low, count high, cmd, 0x0E
inline constexpr std::size_t Overhead = 7;       // header plus checksum
inline constexpr std::size_t MaxData = 268;      // data bytes in either direction
inline constexpr int ByteTimeoutMs = 200;        // every answer byte after the first
}  // namespace Frame

// The three ways of opening the port and the pauses that go with them.
namespace Baud {
inline constexpr std::uint32_t TestFirmware = 1197440;
inline constexpr std::uint32_t BootLoader = 1066368;
inline constexpr std::uint32_t AfterPass = 115200;
}  // namespace Baud

// Result codes of ComAction besides 0 and the programmer's status bytes.
namespace Result {
inline constexpr int Corrupted = -1;      // a byte after the first did not arrive
inline constexpr int NoAnswer = -2;       // first byte missing or not ESC
inline constexpr int WrongSequence = -3;  // answer repeats another sequence number
inline constexpr int WrongChecksum = -4;  // sixth byte or checksum wrong or missing
}  // namespace Result

// Status bytes of the programmer that have texts of their own.
namespace Status {
inline constexpr int UnknownCommand = 192;
inline constexpr int UnknownFunction = 193;
inline constexpr int WrongParameterCount = 194;
inline constexpr int CryptError = 195;  // the boot loader refused a block's key
inline constexpr int ValueRangeError = 196;
}  // namespace Status

enum class TWidth { TBYTE, TWORD, TLONG };

// The last answer received. Filled field by field as the bytes arrive; never cleared.
struct TAnswer {
  std::uint8_t Sequence = 0;
  std::uint8_t Status = 0;
  std::uint16_t Count = 0;  // never above Frame::MaxData
  std::array<std::uint8_t, Frame::MaxData> Data{};
};

// What one exchange brought back: ComAction's result and the answer as far as it was received.
struct TReply {
  int Result = 0;
  TAnswer Answer;
  bool Ok() const { return Result == 0; }
  const std::uint8_t* Data() const { return Answer.Data.data(); }
  std::size_t Count() const { return Answer.Count; }
};

// The only path to the programmer: opens the port in the mode a run needs, builds a request and
// carries it with its answer in one synchronous exchange.
class TComIo {
 public:
  // portName is asked each time the port opens (the main window's port box).
  TComIo(TSerialLine& line, TClock& clock, std::function<std::string()> portName);
  ~TComIo();
  TComIo(const TComIo&) = delete;
  TComIo& operator=(const TComIo&) = delete;

  // Opens the selected port at baud and gives a 20 ms break pulse.
  void Connect(std::uint32_t baud);
  // Opens the selected port for the test firmware: 1197440 baud, RTS then DTR raised.
  void ConTest();
  void DisConnect();
  bool IsOpen() const;
  // The port the next opening would use, as the port source names it right now.
  std::string SelectedPort() const { return PortName ? PortName() : std::string(); }

  void NewOut(std::uint8_t com);
  // Appends the low 1, 2 or 4 bytes of data, least significant first.
  void AddOut(TWidth w, std::uint32_t data);
  void AddData(const std::uint8_t* ptr, std::uint16_t anz);

  // Sends the request built since NewOut and receives its answer into InMsg. Returns 0, the
  // programmer's non-zero status, or -1 to -4.
  int ComAction(int Timeout);
  // The same exchange, returning what it received.
  TReply Request(int timeoutMs) {
    TReply reply;
    reply.Result = ComAction(timeoutMs);
    reply.Answer = InMsg;
    return reply;
  }

  static std::string ErrToStr(int err);

  // Sees every frame that goes out and every byte sequence that came back for one exchange.
  std::function<void(bool sent, const std::uint8_t* data, std::size_t count)> Trace;

  std::uint8_t OutCom = 0;
  std::int32_t OutPos = 0;
  std::array<std::uint8_t, Frame::MaxData> OutBuf{};
  // Filled and used by the update run only: four entries of {high half, low half}.
  std::array<std::array<std::uint16_t, 2>, 4> Crypt{};
  std::uint8_t Seq = 0;
  TAnswer InMsg;

 private:
  void Open(std::uint32_t baud);
  void SendFrame(const std::uint8_t* data, std::uint16_t count, std::uint8_t com);
  int ReceiveAnswer(int Timeout);
  int ReadByte(int timeoutMs);
  void Reserve(std::size_t bytes);

  TSerialLine& Line;
  TClock& Clock;
  std::function<std::string()> PortName;
  std::vector<std::uint8_t> Received;  // bytes of the answer being read, for Trace only
};

}  // namespace kiv
