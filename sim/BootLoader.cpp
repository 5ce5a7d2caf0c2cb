#include "BootLoader.h"

#include <algorithm>
#include <array>
#include <string>

#include "Answers.h"
#include "Crypt.h"
#include "Image.h"
#include "Protocol.h"

namespace kiv::sim {

namespace {

constexpr std::uint32_t SysId = 0x00045800;
constexpr std::uint16_t SysCode = 0x4580;
constexpr std::uint8_t BootVersion = 12;
constexpr std::uint8_t UpdateVersion = 1;
constexpr const char* BootDate = "2024-05-17";
constexpr std::size_t ChallengeSize = 12;
// The write request: a 32-bit address and the key word before the block.
constexpr std::size_t BlockHeader = 6;

}  // namespace

std::vector<std::uint8_t> TBootLoader::FactoryFlash(const TConfig& config) {
  std::vector<std::uint8_t> flash(FlashSize, ImageFormat::Erased);
  for (std::size_t i = 0; i < ImageFormat::FlashOffset; ++i)
    flash[i] = static_cast<std::uint8_t>(i * 7 + 3);
  TImageRecipe recipe;
  recipe.Seed = 0x53494D31;
  recipe.Record.SysId = SysId;
  recipe.Record.Version = config.FlashVersion;
  recipe.Record.FileSize = static_cast<std::uint32_t>(ImageFormat::FlashOffset + recipe.Length);
  recipe.Record.SysCode = SysCode;
  const std::string info = "KIV-PROG FW " + std::to_string(config.FlashVersion / 10) + "." +
                           std::to_string(config.FlashVersion % 10);
  std::copy_n(info.begin(), std::min<std::size_t>(info.size(), 16), recipe.Record.ProgInfo.begin());
  const auto image = BuildImage(recipe);
  std::copy(image.begin(), image.end(), flash.begin() + ImageFormat::FlashOffset);
  return flash;
}

TBootLoader::TBootLoader(const TConfig& config, std::vector<std::uint8_t>& flash)
    : Config(config), Flash(flash), Random(config.ChallengeSeed | 1) {}

void TBootLoader::Restarted() {
  RestartPending = false;
  ExpectedKey.reset();
}

TReply TBootLoader::Command(std::uint8_t command, const std::vector<std::uint8_t>& data) {
  switch (command) {
    case BootCmd::BootInfo:
      return BootInfo();
    case BootCmd::SystemData:
      return {Status::Ok, SystemData()};
    case BootCmd::Challenge: {
      std::array<std::uint8_t, ChallengeSize> challenge;
      for (auto& b : challenge) {
        Random ^= Random << 13;
        Random ^= Random >> 17;
        Random ^= Random << 5;
        b = static_cast<std::uint8_t>(Random);
      }
      ExpectedKey = KeyWord(DeriveCrypt(challenge));
      return {Status::Ok, {challenge.begin(), challenge.end()}};
    }
    case BootCmd::WriteBlock:
      return WriteBlock(data);
    case BootCmd::Restart:
      if (data.size() != 1) return {Status::WrongParameterCount, {}};
      if (data[0] != BootCmd::RestartCode) return {Status::ValueRange, {}};
      RestartPending = true;
      return {};
    default:
      return {Status::UnknownCommand, {}};
  }
}

TReply TBootLoader::BootInfo() const {
  TBootInfo boot;
  boot.SysId = SysId;
  boot.Version = BootVersion;
  boot.UpdateVers = UpdateVersion;
  boot.SysCode = SysCode;
  boot.BiosLoad = ImageFormat::FlashBase + ImageFormat::FlashOffset;
  const std::string date = BootDate;
  std::copy(date.begin(), date.end(), boot.Date.begin());
  std::copy_n(Config.Serial.begin(), std::min<std::size_t>(Config.Serial.size(), 16),
              boot.Snr.begin());
  const auto bytes = boot.ToBytes();
  std::vector<std::uint8_t> answer(bytes.begin(), bytes.end());
  if (Config.BootInfoLength) answer.resize(static_cast<std::size_t>(*Config.BootInfoLength), 0x5A);
  return {Status::Ok, answer};
}

// The record of the application in flash, as the boot loader reports it: an image that does not
// check out against its own CRC (half written, say) reports version 0, so the next update writes
// it again.
std::vector<std::uint8_t> TBootLoader::SystemData() const {
  const std::uint8_t* app = Flash.data() + ImageFormat::FlashOffset;
  const std::size_t room = Flash.size() - ImageFormat::FlashOffset;
  TBiosInfo info = UnscrambleRecord(app, room);
  const std::uint32_t end = info.EndOffset();
  const bool valid = end >= ImageFormat::FlashOffset + ImageFormat::RecordEnd &&
                     end <= Flash.size() &&
                     ImageCrc(app, end - ImageFormat::FlashOffset) == info.FileCrc;
  if (!valid) info.Version = 0;
  const auto bytes = info.ToBytes();
  return {bytes.begin(), bytes.end()};
}

TReply TBootLoader::WriteBlock(const std::vector<std::uint8_t>& data) {
  if (data.size() != BlockHeader + ImageFormat::BlockSize) return {Status::WrongParameterCount, {}};
  const std::uint32_t address = Le::Get32(data.data());
  const std::uint16_t key = Le::Get16(data.data() + 4);
  if (!ExpectedKey || key != *ExpectedKey) return {Status::CryptError, {}};
  const std::uint64_t off = static_cast<std::uint64_t>(address) - ImageFormat::FlashBase;
  if (address < ImageFormat::FlashBase + ImageFormat::FlashOffset ||
      off + ImageFormat::BlockSize > Flash.size() || off % ImageFormat::BlockSize != 0)
    return {Status::ValueRange, {}};
  // Writing the application's first block erases the rest of it, as flash wants.
  if (off == ImageFormat::FlashOffset)
    std::fill(Flash.begin() + ImageFormat::FlashOffset, Flash.end(), ImageFormat::Erased);
  std::copy(data.begin() + BlockHeader, data.end(),
            Flash.begin() + static_cast<std::ptrdiff_t>(off));
  return {};
}

}  // namespace kiv::sim
