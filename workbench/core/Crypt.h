#pragma once

#include <array>
#include <cstdint>

namespace kiv {

// The block key shared with the programmer's boot loader. Every constant of the derivation lives
// here; the stand-in's boot loader uses these very functions.
namespace KeyDerivation {
inline constexpr std::uint32_t Polynomial = 0x04C11DB7;
inline constexpr std::uint32_t InitialValue = 0xFFFFFFFF;
// The key word sent with every block: this half of this entry.
inline constexpr int KeyEntry = 2;
inline constexpr int KeyHalf = 1;  // 0 high half, 1 low half
}  // namespace KeyDerivation

// CRC-32 fed with 32-bit little-endian words: each word is XORed into the register, which then
// shifts left 32 times. No reflection, no final XOR. length is in bytes, a multiple of 4.
std::uint32_t Crc32Words(const std::uint8_t* data, std::uint16_t length);

using TCryptEntries = std::array<std::array<std::uint16_t, 2>, 4>;  // {high, low} halves

// The four key entries for a 12-byte challenge (three little-endian words).
TCryptEntries DeriveCrypt(const std::array<std::uint8_t, 12>& challenge);
std::uint16_t KeyWord(const TCryptEntries& crypt);

}  // namespace kiv
