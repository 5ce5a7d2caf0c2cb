#pragma once

#include <cstddef>
#include <cstdint>

// The programmer's side of the protocol, named once. Written apart from the host's link code on
// purpose: when the two sides disagree, a run test catches it.
namespace kiv::sim {

namespace FrameByte {
inline constexpr std::uint8_t Start = 0x1B;
inline constexpr std::uint8_t Separator = 0x0E;
inline constexpr std::size_t Header = 6;  // start, sequence, count (2), command or status, 0x0E
inline constexpr std::size_t MaxData = 268;
}  // namespace FrameByte

// The rates that wake the two programs of the programmer.
inline constexpr std::uint32_t TestRate = 1197440;
inline constexpr std::uint32_t BootRate = 1066368;

// Commands of the test firmware.
namespace TestCmd {
inline constexpr std::uint8_t Identify = 0xA0;
inline constexpr std::uint8_t SetLeds = 0xA1;        // two LED words
inline constexpr std::uint8_t SelectChannel = 0xA2;  // converter channel 0 to 7
inline constexpr std::uint8_t Measure = 0xA3;        // the selected channel, in centivolts
inline constexpr std::uint8_t Drive = 0xA4;          // the drive word
inline constexpr std::uint8_t ReadHighVoltage = 0xA5;
}  // namespace TestCmd

// Commands of the boot loader.
namespace BootCmd {
inline constexpr std::uint8_t Restart = 0xF1;
inline constexpr std::uint8_t BootInfo = 0xF2;
inline constexpr std::uint8_t SystemData = 0xF3;
inline constexpr std::uint8_t Challenge = 0xF5;
inline constexpr std::uint8_t WriteBlock = 0xF9;  // address, key word, 256 bytes
// The only argument Restart accepts.
inline constexpr std::uint8_t RestartCode = 0x52;
}  // namespace BootCmd

// Status bytes of an answer.
namespace Status {
inline constexpr std::uint8_t Ok = 0;
inline constexpr std::uint8_t UnknownCommand = 192;
inline constexpr std::uint8_t WrongParameterCount = 194;
inline constexpr std::uint8_t CryptError = 195;
inline constexpr std::uint8_t ValueRange = 196;
}  // namespace Status

}  // namespace kiv::sim
