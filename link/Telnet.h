#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kiv {

// The telnet layer beneath a serial port on a serial server: data with 0xFF doubled, option
// negotiation and the com port option's subnegotiations.
namespace Telnet {
inline constexpr std::uint8_t Se = 240;
inline constexpr std::uint8_t Sb = 250;
inline constexpr std::uint8_t Will = 251;
inline constexpr std::uint8_t Wont = 252;
inline constexpr std::uint8_t Do = 253;
inline constexpr std::uint8_t Dont = 254;
inline constexpr std::uint8_t Iac = 255;

inline constexpr std::uint8_t Binary = 0;
inline constexpr std::uint8_t SuppressGoAhead = 3;
inline constexpr std::uint8_t ComPort = 44;
}  // namespace Telnet

// Commands of the com port option as the client sends them; the server answers each with the
// same number plus ServerOffset.
namespace ComPort {
inline constexpr std::uint8_t SetBaudRate = 1;
inline constexpr std::uint8_t SetDataSize = 2;
inline constexpr std::uint8_t SetParity = 3;
inline constexpr std::uint8_t SetStopSize = 4;
inline constexpr std::uint8_t SetControl = 5;
inline constexpr std::uint8_t PurgeData = 12;
inline constexpr std::uint8_t ServerOffset = 100;

inline constexpr std::uint8_t ParityNone = 1;
inline constexpr std::uint8_t StopOne = 1;
inline constexpr std::uint8_t FlowNone = 1;  // SET-CONTROL values
inline constexpr std::uint8_t BreakOn = 5;
inline constexpr std::uint8_t BreakOff = 6;
inline constexpr std::uint8_t DtrOn = 8;
inline constexpr std::uint8_t DtrOff = 9;
inline constexpr std::uint8_t RtsOn = 11;
inline constexpr std::uint8_t RtsOff = 12;
inline constexpr std::uint8_t FlowNoneInbound = 14;
inline constexpr std::uint8_t PurgeBoth = 3;
}  // namespace ComPort

// What the receiver found in the byte stream, in the order it was found.
class TTelnetSink {
 public:
  virtual ~TTelnetSink() = default;
  virtual void OnData(std::uint8_t byte) = 0;
  // verb is Will, Wont, Do or Dont.
  virtual void OnOption(std::uint8_t verb, std::uint8_t option) = 0;
  // A com port subnegotiation: its command byte and the value after it, 0xFF undoubled.
  virtual void OnComPort(std::uint8_t command, const std::uint8_t* value, std::size_t count) = 0;
};

// Splits what a server sends into data, option verbs and com port answers. Anything else the
// server may send (other commands, subnegotiations of other options, a subnegotiation too long
// to be a com port answer, an IAC with a byte that means nothing) is passed over; no input can
// make it hold more than a few bytes.
class TTelnetReceiver {
 public:
  static constexpr std::size_t MaxSubnegotiation = 16;

  void Feed(const std::uint8_t* data, std::size_t count, TTelnetSink& sink);

 private:
  enum class TState { Data, Iac, Verb, SbOption, SbData, SbIac };
  void AfterIac(std::uint8_t b, TTelnetSink& sink);

  TState State = TState::Data;
  std::uint8_t Verb = 0;
  std::uint8_t Option = 0;
  bool Overflow = false;
  std::size_t Length = 0;
  std::array<std::uint8_t, MaxSubnegotiation> Buffer{};
};

// Appends data to out with every 0xFF doubled.
void AppendTelnetData(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t count);
// Appends IAC verb option.
void AppendTelnetOption(std::vector<std::uint8_t>& out, std::uint8_t verb, std::uint8_t option);
// Appends a com port subnegotiation: IAC SB 44 command value IAC SE, 0xFF in the value doubled.
void AppendComPortCommand(std::vector<std::uint8_t>& out, std::uint8_t command,
                          const std::uint8_t* value, std::size_t count);

}  // namespace kiv
