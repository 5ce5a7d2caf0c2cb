#include "Image.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "Format.h"
#include "Sha256.h"
#include "Workbench.h"

namespace kiv {

using namespace ImageFormat;

// Undoes ScrambleRecord's steps in reverse order, modulo 256. With zero key bytes and i = 1, a
// record byte 0x10 is stored as 0x10 + 0x3D - 0x5B = 0xF2, and 0xF2 + 0x5B - 0x3D gives 0x10 back.
TBiosInfo UnscrambleRecord(const std::uint8_t* image, std::size_t size) {
  std::array<std::uint8_t, TBiosInfo::Size> rec;
  rec.fill(0xFF);
  for (std::size_t i = 0; i < rec.size(); ++i) {
    if (Record + i >= size) break;  // every source byte of i lies below Record + i
    std::uint8_t x = image[Record + i];
    x ^= image[KeyRow3 + i];
    x = static_cast<std::uint8_t>(x + i + RecordAddend);
    x ^= image[KeyRow2 + i];
    x = static_cast<std::uint8_t>(x - (i + RecordSubtrahend));
    x ^= image[KeyRow1 + i];
    rec[i] = x;
  }
  return TBiosInfo::FromBytes(rec.data());
}

void ScrambleRecord(std::uint8_t* image, std::size_t size, const TBiosInfo& record) {
  if (size < RecordEnd) throw std::length_error("image too short for its record");
  const auto rec = record.ToBytes();
  for (std::size_t i = 0; i < rec.size(); ++i) {
    std::uint8_t x = rec[i];
    x ^= image[KeyRow1 + i];
    x = static_cast<std::uint8_t>(x + (i + RecordSubtrahend));
    x ^= image[KeyRow2 + i];
    x = static_cast<std::uint8_t>(x - (i + RecordAddend));
    x ^= image[KeyRow3 + i];
    // The key rows end at byte 255, just below the record, so this write never changes a key byte
    // still to be read.
    image[Record + i] = x;
  }
}

std::uint16_t ImageCrc(const std::uint8_t* image, std::size_t length) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < length; ++i) {
    // The record is skipped, not replaced by filler: byte 288 follows byte 255 in the sum.
    if (i >= Record && i < RecordEnd) continue;
    crc ^= static_cast<std::uint16_t>(image[i] << 8);
    for (int bit = 0; bit < 8; ++bit)
      crc = crc & 0x8000 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                         : static_cast<std::uint16_t>(crc << 1);
  }
  return crc;
}

TImagePtr MakeImage(std::vector<std::uint8_t> bytes) {
  auto image = std::make_shared<TImage>();
  image->Info = UnscrambleRecord(bytes.data(), bytes.size());
  image->Sha256 = Sha256Hex(bytes.data(), bytes.size());
  image->Bytes = std::move(bytes);
  return image;
}

std::array<std::uint8_t, BlockSize> ImageBlock(const TImage& image, std::uint32_t off) {
  std::array<std::uint8_t, BlockSize> block;
  block.fill(Erased);
  // An off below FlashOffset wraps to a huge start and yields a wholly erased block, like one past
  // the end. For an image of 18920 bytes, off 26880 gives start 18688, so 232 bytes are copied and
  // 24 stay erased.
  const std::size_t start = off - FlashOffset;
  if (start < image.Bytes.size()) {
    const std::size_t n = std::min(BlockSize, image.Bytes.size() - start);
    std::copy_n(image.Bytes.begin() + static_cast<std::ptrdiff_t>(start), n, block.begin());
  }
  return block;
}

std::uint32_t BlockCount(std::uint32_t end) {
  // Rounds a partial block up: end 27112 leaves 18920 bytes, and (18920 + 255) / 256 is 74. The
  // comparison keeps the unsigned subtraction from wrapping.
  return end > FlashOffset
             ? static_cast<std::uint32_t>((end - FlashOffset + BlockSize - 1) / BlockSize)
             : 0;
}

namespace {

std::string Hex(unsigned value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%0*X", digits, value);
  return buf;
}

}  // namespace

std::optional<std::string> CheckImage(const std::vector<std::uint8_t>& bytes,
                                      std::string_view sha256) {
  // The hash first: a file that is not the one meant is that, whatever else it is.
  if (!sha256.empty()) {
    const std::string actual = Sha256Hex(bytes.data(), bytes.size());
    std::string wanted(sha256);
    for (char& c : wanted)
      c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    if (actual != wanted) return "its SHA-256 is " + actual + ", not " + wanted;
  }
  // In a shorter file part of the record would be 0xFF filler, so the length is settled before
  // unscrambling.
  if (bytes.size() < RecordEnd)
    return std::to_string(bytes.size()) + " bytes are too short for an image: its record ends at " +
           std::to_string(RecordEnd);
  // The flash addresses are 24 bits wide: no image can reach beyond them.
  if (bytes.size() > 0xFFFFFF - FlashOffset)
    return std::to_string(bytes.size()) + " bytes are more than the programmer's flash holds";
  const TBiosInfo info = UnscrambleRecord(bytes.data(), bytes.size());
  if (info.SysCode != AcceptedSysCode)
    return "its record names system code " + Hex(info.SysCode, 4) + ", not the programmer's " +
           Hex(AcceptedSysCode, 4) + " (not an image of this programmer, or not an image)";
  if (info.Version == 0 || info.Version == 0xFF)
    return "its record's version " + Hex(info.Version, 2) + " is no firmware version";
  for (const std::uint8_t c : info.ProgInfo) {
    if (c == 0) break;
    if (c < 0x20 || c == 0x7F) return "its record's info text holds control bytes";
  }
  // Every byte the blocks carry must be in the file, and nothing beyond the last block.
  const std::uint32_t end = info.EndOffset();
  if (end <= FlashOffset)
    return "its record's end offset " + Hex(end, 6) + " lies at or below the image's start " +
           Hex(FlashOffset, 6);
  const std::size_t needed = end - FlashOffset;
  const std::size_t blocks = BlockCount(end) * BlockSize;
  // The file may run past the end offset, but only to the edge of the last block: for end 27112,
  // sizes from 18920 to 18944 pass.
  if (bytes.size() < needed || bytes.size() > blocks)
    return "its record's end offset " + Hex(end, 6) + " wants " + std::to_string(needed) +
           " bytes, the file has " + std::to_string(bytes.size());
  // The sum takes in the whole file, including any padding after the end offset.
  const std::uint16_t crc = ImageCrc(bytes.data(), bytes.size());
  if (crc != info.FileCrc)
    return "its CRC is " + Hex(crc, 4) + ", its record says " + Hex(info.FileCrc, 4) + " (damaged)";
  return std::nullopt;
}

std::vector<std::uint8_t> BuildImage(const TImageRecipe& recipe) {
  std::vector<std::uint8_t> image(recipe.Length);
  // A generator state of 0 would stay 0 through the shifts and xors and fill the image with zeros.
  std::uint32_t s = recipe.Seed ? recipe.Seed : 1;
  for (auto& b : image) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    b = static_cast<std::uint8_t>(s >> 24);
  }
  TBiosInfo record = recipe.Record;
  // The payload is final here, key rows included, as they are ordinary payload bytes. The CRC has
  // to enter the record before the record is scrambled.
  if (recipe.ComputeCrc) record.FileCrc = ImageCrc(image.data(), image.size());
  // Throws std::length_error when the recipe's Length is below RecordEnd.
  ScrambleRecord(image.data(), image.size(), record);
  return image;
}

namespace {

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

unsigned long Number(const std::string& v, unsigned long max, const std::string& line) {
  char* end = nullptr;
  // Base 0 accepts decimal, 0x for hexadecimal and a leading zero for octal, so 010 reads as 8.
  // The check below refuses trailing text, and max keeps the callers' narrowing casts from losing
  // bits.
  const unsigned long n = std::strtoul(v.c_str(), &end, 0);
  if (v.empty() || *end != '\0' || n > max) throw std::runtime_error("bad recipe line: " + line);
  return n;
}

}  // namespace

TImageRecipe ParseRecipe(const std::string& text) {
  TImageRecipe r;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // A # starts a comment anywhere on the line, so an info text cannot contain one.
    const std::string content = Trim(line.substr(0, line.find('#')));
    if (content.empty()) continue;
    const auto eq = content.find('=');
    if (eq == std::string::npos) throw std::runtime_error("bad recipe line: " + line);
    // The first = splits the line; further ones belong to the value.
    const std::string key = Trim(content.substr(0, eq)), value = Trim(content.substr(eq + 1));
    if (key == "length") {
      r.Length = Number(value, 1u << 24, line);
    } else if (key == "seed") {
      r.Seed = static_cast<std::uint32_t>(Number(value, 0xFFFFFFFF, line));
    } else if (key == "sysId") {
      r.Record.SysId = static_cast<std::uint32_t>(Number(value, 0xFFFFFFFF, line));
    } else if (key == "version") {
      r.Record.Version = static_cast<std::uint8_t>(Number(value, 255, line));
    } else if (key == "fileSize") {
      r.Record.FileSize = static_cast<std::uint32_t>(Number(value, 0xFFFFFFFF, line));
    } else if (key == "fileCrc") {
      // Lines apply in order, so the last fileCrc line decides whether the CRC is computed or
      // given.
      r.ComputeCrc = value == "computed";
      if (!r.ComputeCrc) r.Record.FileCrc = static_cast<std::uint16_t>(Number(value, 0xFFFF, line));
    } else if (key == "sysCode") {
      r.Record.SysCode = static_cast<std::uint16_t>(Number(value, 0xFFFF, line));
    } else if (key == "info") {
      if (value.size() > r.Record.ProgInfo.size())
        throw std::runtime_error("info longer than 16 characters: " + line);
      // Cleared first, so a shorter text is padded with zeros and nothing of an earlier info line
      // remains.
      r.Record.ProgInfo.fill(0);
      std::copy(value.begin(), value.end(), r.Record.ProgInfo.begin());
    } else {
      throw std::runtime_error("unknown recipe key: " + line);
    }
  }
  if (r.Length < RecordEnd) throw std::runtime_error("image length below 288 bytes");
  return r;
}

}  // namespace kiv
