#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace kiv {

// Little-endian fields of the answer records.
namespace Le {
inline std::uint16_t Get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
}  // namespace Le

using TText16 = std::array<std::uint8_t, 16>;

// Answer of the identification command 0xA0.
struct TIdent {
  static constexpr std::size_t Size = 20;
  std::uint8_t Version = 0;  // 23 is version 2.3
  std::uint8_t Dummy = 0;
  std::uint16_t SysCode = 0;
  TText16 Serial{};

  std::array<std::uint8_t, Size> ToBytes() const;
  static TIdent FromBytes(const std::uint8_t* p);
};

// Answer of the boot loader's 0xF2.
struct TBootInfo {
  static constexpr std::size_t Size = 48;
  std::uint32_t SysId = 0;
  std::uint8_t Version = 0;
  std::uint8_t UpdateVers = 0;
  std::uint8_t Dummy1 = 0;
  std::uint8_t Dummy2 = 0;
  std::uint32_t SysCode = 0;
  std::uint32_t BiosLoad = 0;
  TText16 Date{};
  TText16 Snr{};

  std::array<std::uint8_t, Size> ToBytes() const;
  static TBootInfo FromBytes(const std::uint8_t* p);
};

// Firmware information: scrambled inside the carried image, and the answer of 0xF3.
struct TBiosInfo {
  static constexpr std::size_t Size = 32;
  std::uint32_t SysId = 0;
  std::uint8_t Version = 0;
  std::uint8_t Dummy1 = 0;
  std::uint16_t Dummy2 = 0;
  std::uint32_t FileSize = 0;  // low 24 bits: end offset in flash
  std::uint16_t FileCrc = 0;
  std::uint16_t SysCode = 0;
  TText16 ProgInfo{};

  std::uint32_t EndOffset() const { return FileSize & 0xFFFFFF; }
  std::array<std::uint8_t, Size> ToBytes() const;
  static TBiosInfo FromBytes(const std::uint8_t* p);
};

// Copies an answer into its record byte for byte: at most the record's size; bytes beyond a
// shorter answer keep what they held.
template <class TRecord>
void CopyAnswer(TRecord& record, const std::uint8_t* data, std::size_t count) {
  auto bytes = record.ToBytes();
  std::copy_n(data, std::min(count, TRecord::Size), bytes.begin());
  record = TRecord::FromBytes(bytes.data());
}

}  // namespace kiv
