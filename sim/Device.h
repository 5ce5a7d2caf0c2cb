#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kiv::sim {

// Which program of the programmer answers: chosen by how the port was opened.
enum class TMode { Off, TestFirmware, BootLoader };

// A fault of the link, for one command: every time (Occurrence 0) or only its n-th request.
struct TLinkFault {
  enum TKind {
    Silence,         // no answer at all
    WrongFirst,      // first byte is not ESC
    StopAfter,       // only the first Arg bytes of the answer
    WrongSequence,   // another sequence number
    WrongSeparator,  // sixth byte is not 0x0E
    WrongChecksum,   // checksum off by one bit pattern
    Status,          // status byte Arg
    Oversize,        // announces Arg (> 268) data bytes and sends them
    Late,            // first byte Arg ms late
    Unplug,          // the device is pulled off the port instead of answering
  };
  TKind Kind = Silence;
  int Arg = 0;
  std::uint8_t Command = 0;
  int Occurrence = 0;
};

// How a driven line misbehaves.
struct TLineFault {
  enum TKind { StuckLow, StuckHigh, Value };
  TKind Kind = StuckLow;
  int Path = 0;  // for Value: 1 or 2 (0: every path)
  std::uint16_t Centivolts = 0;
  int Reading = -1;  // for Value: 0 the low reading, 1 the high one, -1 both
};

struct TConfig {
  bool Supply5V = false;  // position of the programmer's supply switch
  std::optional<std::uint16_t> Vcc;
  std::optional<std::uint16_t> HighVoltage;
  std::uint16_t SysCode = 0x4580;
  std::uint8_t TestVersion = 23;
  std::string Serial = "KP-000123";
  std::optional<int> IdentLength;                // answer length of 0xA0 (20 normally)
  std::map<std::string, TLineFault> LineFaults;  // by line name: MISO, SCK, RESET, OSC, MOSI, UPDI
  std::vector<TLinkFault> LinkFaults;

  // Boot loader.
  std::uint8_t FlashVersion = 46;     // version of the image in flash at the start
  std::optional<int> BootInfoLength;  // answer length of 0xF2 (48 normally)
  std::uint32_t ChallengeSeed = 0x1234567;
};

// What happened on the line, in order, with the device's time.
struct TJournalEntry {
  std::int64_t TimeMs = 0;
  std::string Event;  // "open", "close", "break", "rts", "dtr", "discard", "request", "bad frame"
  std::uint32_t Value = 0;  // rate for "open", on/off for line events, command for "request"
  std::uint8_t Sequence = 0;
  std::vector<std::uint8_t> Data;
};

// An answer the device sends, and how late its first byte is.
struct TAnswerBytes {
  std::vector<std::uint8_t> Bytes;
  int DelayMs = 0;
};

// The programmer as seen from its USB serial port: takes request bytes as they arrive and gives
// the answer frames of its test firmware or its boot loader. Frames are parsed and built here on
// the device's own terms, independent of the host's link code.
class TProgrammer {
 public:
  explicit TProgrammer(TConfig config = {});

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

  // The programmer's flash: the boot loader's own 8 KiB, then the application image.
  static constexpr std::size_t FlashSize = 64 * 1024;
  std::vector<std::uint8_t> Flash;
  int Restarts = 0;

  // Test firmware state, for tests.
  std::uint16_t DriveWord = 0;
  std::array<std::uint16_t, 2> Leds{};
  std::vector<std::array<std::uint16_t, 2>> LedHistory;
  std::vector<std::uint16_t> DriveHistory;

 private:
  void Event(const char* what, std::uint32_t value, std::int64_t now);
  std::optional<TAnswerBytes> Answer(std::uint8_t seq, std::uint8_t cmd,
                                     const std::vector<std::uint8_t>& data);
  std::pair<std::uint8_t, std::vector<std::uint8_t>> TestCommand(
      std::uint8_t cmd, const std::vector<std::uint8_t>& data);
  std::pair<std::uint8_t, std::vector<std::uint8_t>> BootCommand(
      std::uint8_t cmd, const std::vector<std::uint8_t>& data);
  std::vector<std::uint8_t> SystemData() const;
  std::uint16_t Measure(int channel) const;
  std::uint16_t Supply() const { return Config.Supply5V ? 500 : 330; }

  TMode CurrentMode = TMode::Off;
  std::uint32_t Rate = 0;
  bool BreakSeen = false, RtsOn = false, DtrOn = false;
  std::vector<std::uint8_t> Pending;  // request bytes not yet forming a frame
  std::map<std::uint8_t, int> Seen;   // requests per command, for faults on the n-th
  int Channel = 0;
  int HighVoltageSteps = 0;
  std::uint32_t Random;
  std::optional<std::uint16_t> ExpectedKey;  // from the latest challenge
  bool RestartPending = false;
};

// Parses the fault and setting switches shared by kivprog --simulate and kivprog-sim:
// "supply=5", "vcc=412", "hv=1331", "syscode=0x8045", "identlen=3", "serial=ABC",
// "fwversion=47" (image in flash), "bootlen=N" (0xF2 answer length), "low=MISO", "high=SCK",
// "value=MOSI:2:250" (line, path or 0 for every path, centivolts, optionally ":low" or ":high" for
// one of the two readings), and link faults "KIND[:ARG]@CMD[#N]" with KIND one of silence, first,
// stop, seq, sep, xsum, status, oversize, late, unplug (e.g. "late:250@A3#2"). Returns an error
// text, empty when all went well.
std::string ApplySwitch(TConfig& config, const std::string& text);
std::string ApplySwitches(TConfig& config, const std::string& commaSeparated);

}  // namespace kiv::sim
