#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Config.h"

namespace kiv::sim {

// The programmer's boot loader: reports itself and the application in flash, hands out a
// challenge and writes each block whose key word answers it, and restarts into the application.
class TBootLoader {
 public:
  // The programmer's flash: the boot loader's own 8 KiB, then the application image.
  static constexpr std::size_t FlashSize = 64 * 1024;
  // Flash as it leaves the factory: the boot loader, then an application of config's version.
  static std::vector<std::uint8_t> FactoryFlash(const TConfig& config);

  // config is read at every command; flash is the programmer's, written here.
  TBootLoader(const TConfig& config, std::vector<std::uint8_t>& flash);

  TReply Command(std::uint8_t command, const std::vector<std::uint8_t>& data);

  // Set by a granted restart; whoever runs the programmer carries it out and calls Restarted.
  bool RestartRequested() const { return RestartPending; }
  void Restarted();

 private:
  TReply BootInfo() const;
  std::vector<std::uint8_t> SystemData() const;
  TReply WriteBlock(const std::vector<std::uint8_t>& data);

  const TConfig& Config;
  std::vector<std::uint8_t>& Flash;
  std::uint32_t Random;
  std::optional<std::uint16_t> ExpectedKey;  // from the latest challenge
  bool RestartPending = false;
};

}  // namespace kiv::sim
