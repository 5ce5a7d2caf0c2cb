#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "BootLoader.h"
#include "Config.h"
#include "Framing.h"
#include "Journal.h"
#include "Switches.h"
#include "TestFirmware.h"

namespace kiv::sim {

// Which program of the programmer answers: chosen by how the port was opened.
enum class TMode { Off, TestFirmware, BootLoader };

// The programmer as seen from its USB serial port: takes request bytes as they arrive and gives
// the answer frames of its test firmware or its boot loader. Frames are parsed and built here on
// the device's own terms, independent of the host's link code.
class TProgrammer {
 public:
  explicit TProgrammer(TConfig config = {});
  // The two programs keep references to the configuration and the flash held here.
  TProgrammer(const TProgrammer&) = delete;
  TProgrammer& operator=(const TProgrammer&) = delete;

  // Line events. The opening decides which program answers.
  void Opened(std::uint32_t baud, std::int64_t now);
  void Closed(std::int64_t now);
  void Break(bool on, std::int64_t now);
  void Rts(bool on, std::int64_t now);
  void Dtr(bool on, std::int64_t now);
  void Discarded(std::int64_t now);
  // A pseudo-terminal shows only the rate: it alone decides.
  void ModeFromRate(std::uint32_t baud);

  // Bytes from the host; returns the answers to every request completed by them.
  std::vector<TAnswerBytes> Receive(const std::uint8_t* data, std::size_t count, std::int64_t now);

  TMode Mode() const { return CurrentMode; }
  // Set when an unplug fault struck; whoever carries the line cuts it and clears this.
  bool UnplugRequested = false;
  TConfig Config;
  std::vector<TJournalEntry> Journal;

  // The programmer's flash, which the boot loader writes.
  std::vector<std::uint8_t> Flash;
  int Restarts = 0;
  TTestFirmware Test{Config};
  TBootLoader Boot{Config, Flash};

 private:
  void Event(TEvent event, std::uint32_t value, std::int64_t now);
  std::optional<TAnswerBytes> Answer(std::uint8_t seq, std::uint8_t cmd,
                                     const std::vector<std::uint8_t>& data, std::int64_t now);

  TMode CurrentMode = TMode::Off;
  std::uint32_t Rate = 0;
  bool BreakSeen = false, RtsOn = false, DtrOn = false;
  TFrameReader Reader;
  std::map<std::uint8_t, int> Seen;  // requests per command, for faults on the n-th
};

}  // namespace kiv::sim
