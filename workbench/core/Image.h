#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Answers.h"

namespace kiv {

// Layout of the carried firmware image and its place in the programmer's flash.
namespace ImageFormat {
inline constexpr std::size_t KeyRow1 = 192;  // three 32-byte rows, 16 bytes apart
inline constexpr std::size_t KeyRow2 = 208;
inline constexpr std::size_t KeyRow3 = 224;
inline constexpr std::size_t Record = 256;  // the scrambled TBiosInfo
inline constexpr std::size_t RecordEnd = Record + TBiosInfo::Size;
// Constants of the record's scrambling, fixed with the image format.
inline constexpr std::uint8_t RecordAddend = 0x5A;
inline constexpr std::uint8_t RecordSubtrahend = 0x3C;

inline constexpr std::uint32_t FlashBase = 0x08000000;
inline constexpr std::uint32_t FlashOffset = 8192;  // the image's first byte in flash
inline constexpr std::size_t BlockSize = 256;
inline constexpr std::uint8_t Erased = 0xFF;  // erased flash: what a block carries past the image
}  // namespace ImageFormat

inline constexpr const char* ImageResourceName = "BIOS_4580";

// Unscrambles the information record from an image. Record bytes whose sources lie past the end
// of a short image stay 0xFF.
TBiosInfo UnscrambleRecord(const std::uint8_t* image, std::size_t size);
// The reverse, for building images: writes the record scrambled into image bytes 256 to 287.
void ScrambleRecord(std::uint8_t* image, std::size_t size, const TBiosInfo& record);

// A loaded image: its bytes and the record unscrambled from them. Shared, so a run keeps the
// image it started with while the window loads the next one.
struct TImage {
  std::vector<std::uint8_t> Bytes;
  TBiosInfo Info;
  std::string Sha256;  // of Bytes, so a run can name the very image it wrote
};
using TImagePtr = std::shared_ptr<const TImage>;
TImagePtr MakeImage(std::vector<std::uint8_t> bytes);

// CRC-16 (polynomial 0x1021, start 0xFFFF) over an image's first length bytes, leaving out the
// record that carries it. The workbench never looks at it; the boot loader does.
std::uint16_t ImageCrc(const std::uint8_t* image, std::size_t length);

// The 256 bytes of the block at flash offset off; bytes past the image read as erased flash.
std::array<std::uint8_t, ImageFormat::BlockSize> ImageBlock(const TImage& image, std::uint32_t off);

// The 256-byte blocks an update writes for an image ending at flash offset end.
std::uint32_t BlockCount(std::uint32_t end);

// An image from outside (kivprog update --image) is checked whole before anything of it is sent:
// its length against its record's end offset, the programmer type and version its record names,
// its CRC, and its SHA-256 when one is given (64 hex digits, either case). nullopt when it may be
// written; else the reason, in words.
std::optional<std::string> CheckImage(const std::vector<std::uint8_t>& bytes,
                                      std::string_view sha256 = {});

// How an image is made: a deterministic payload with the record and the key rows in place.
struct TImageRecipe {
  std::size_t Length = 18920;
  std::uint32_t Seed = 0x4B495631;  // of the payload generator
  TBiosInfo Record;                 // FileSize normally FlashOffset + Length
  bool ComputeCrc = true;           // FileCrc from ImageCrc rather than as given
};
std::vector<std::uint8_t> BuildImage(const TImageRecipe& recipe);
// Reads a recipe of "key = value" lines; throws std::runtime_error naming a bad line.
TImageRecipe ParseRecipe(const std::string& text);

}  // namespace kiv
