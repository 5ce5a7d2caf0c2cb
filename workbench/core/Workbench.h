#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Answers.h"
#include "Clock.h"
#include "ComIo.h"
#include "Image.h"
#include "Outcome.h"
#include "RunEvents.h"
#include "RunOptions.h"

namespace kiv {

// Test-mode commands of the programmer's test firmware.
namespace TestCmd {
inline constexpr std::uint8_t Ident = 0xA0;
inline constexpr std::uint8_t Leds = 0xA1;
inline constexpr std::uint8_t SelectChannel = 0xA2;
inline constexpr std::uint8_t Measure = 0xA3;
inline constexpr std::uint8_t Drive = 0xA4;
inline constexpr std::uint8_t HighVoltage = 0xA5;
}  // namespace TestCmd

// Commands of the programmer's boot loader.
namespace BootCmd {
inline constexpr std::uint8_t Restart = 0xF1;
inline constexpr std::uint8_t BootInfo = 0xF2;
inline constexpr std::uint8_t SystemData = 0xF3;
inline constexpr std::uint8_t Challenge = 0xF5;
inline constexpr std::uint8_t WriteBlock = 0xF9;
inline constexpr std::uint8_t RestartCode = 0x52;  // 'R'
}  // namespace BootCmd

inline constexpr std::uint16_t AcceptedSysCode = 0x4580;
inline constexpr int RequestTimeoutMs = 200;
inline constexpr int BlockTimeoutMs = 500;

// The pins that take part in the checks: the label's text after a display reset, and the name of
// the line in reports and failure texts (pin 3's label reads OSZ, its line is OSC).
struct TPinInfo {
  int Pin;
  const char* Label;
  const char* Line;
};
const std::array<TPinInfo, 8>& Pins();
const TPinInfo& PinOf(int pin);

// A failure of a run: its text goes to the message dialog as it stands.
class ERunError : public std::runtime_error {
 public:
  explicit ERunError(const std::string& text, TFailureKind kind = TFailureKind::Other)
      : std::runtime_error(text), Kind(kind) {}
  TFailureKind Kind;
};

// The kind of failure a non-zero result code of an exchange stands for.
TFailureKind FailureKindOf(int result);

// The main window's logic without its widgets: supply choice, display reset and the two runs.
// The window, the command line, the station and the tests drive this very class; it tells them
// what happens through their TRunEvents.
class TWorkbench {
 public:
  TWorkbench(TRunEvents& events, TComIo& io, TClock& clock);

  // The supply box's choice (-1: none selected): what the window's next test run expects.
  void SupplyChoice(int powerIndex);
  // Resets the display: pin names, images hidden, controls enabled, "---", empty status, pump.
  void NoConnect();
  // Locks the controls a run must not be disturbed through, or unlocks them; the power box only
  // when asked, since only the test run depends on the supply choice.
  void SwitchRunControls(bool enabled, bool power);

  // Loads the carried image from ImageSource, releasing the one held before, and shows its
  // version and info text. A failing source throws; the step that asked for the load ends there.
  void LoadImageInfo();
  // The show step's first duty: the image, then the title built from its version.
  void LoadImageAndTitle();
  static std::string TitleFor(std::uint8_t version);

  // The runs. Each handles its own failures and returns what it established. Neither starts
  // while a run is under way: such a call returns a Failed outcome with nothing filled in.
  TTestOutcome RunTest(const TRunOptions& options);
  TUpdateOutcome RunUpdate(const TRunOptions& options);
  bool Busy() const { return Running; }

  // Asked by the test run before each exchange and by the update run after each acknowledged
  // block; true ends the run there: the port closes, no dialog shows, the status empties and the
  // outcome says Interrupted. Empty: never.
  std::function<bool()> StopRequested;
  // Asked once when a run fails at its port with an error number of the system: the port's cause
  // in words, where the front end can tell one (FailureCause). Empty: none is told.
  std::function<std::optional<std::string>(const TPortFailure& failure)> ExplainPortFailure;
  // The wall clock that stamps an outcome's start; a test puts a fixed one in.
  std::function<std::chrono::system_clock::time_point()> WallClock;

  TSupply Supply;  // the supply box's choice
  std::string ProgTitle;
  TIdent Ident{};

  // The carried image: where it comes from, the one held, and its record.
  std::function<std::vector<std::uint8_t>()> ImageSource;
  TImagePtr rs;
  TBiosInfo RsBiosInfo;
  // The boot loader's last answers.
  TBootInfo BufBootInfo{};
  TBiosInfo BufBiosInfo{};

 private:
  friend class TRun;  // each run borrows the events, the link and the clock
  class TRunGuard;
  void Emit(TRunEvent e) { Events.On(e); }

  TRunEvents& Events;
  TComIo& Io;
  TClock& Clock;
  bool Running = false;
};

}  // namespace kiv
