#include "Crypt.h"

#include "Answers.h"

namespace kiv {

std::uint32_t Crc32Words(const std::uint8_t* data, std::uint16_t length) {
  std::uint32_t crc = KeyDerivation::InitialValue;
  for (std::uint32_t off = 0; off + 4 <= length; off += 4) {
    crc ^= Le::Get32(data + off);
    for (int bit = 0; bit < 32; ++bit)
      crc = crc & 0x80000000u ? (crc << 1) ^ KeyDerivation::Polynomial : crc << 1;
  }
  return crc;
}

TCryptEntries DeriveCrypt(const std::array<std::uint8_t, 12>& challenge) {
  const std::uint32_t c0 = Le::Get32(&challenge[0]), c1 = Le::Get32(&challenge[4]),
                      c2 = Le::Get32(&challenge[8]);
  // The challenge extended by three words, each combining two challenge words.
  const std::uint32_t words[6] = {c0, c1, c2, c0 ^ c1, c1 + c2, c2 - c0};
  TCryptEntries crypt{};
  for (int k = 0; k < 4; ++k) {
    std::uint8_t bytes[12];
    for (int w = 0; w < 3; ++w)
      Le::Put32(bytes + 4 * w, words[k + w]);
    const std::uint32_t entry = Crc32Words(bytes, sizeof bytes);
    crypt[k] = {static_cast<std::uint16_t>(entry >> 16), static_cast<std::uint16_t>(entry)};
  }
  return crypt;
}

std::uint16_t KeyWord(const TCryptEntries& crypt) {
  return crypt[KeyDerivation::KeyEntry][KeyDerivation::KeyHalf];
}

}  // namespace kiv
