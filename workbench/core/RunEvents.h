#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Outcome.h"

namespace kiv {

// What a pin is being measured for while the run is at it.
enum class TMeasuring {
  Line,             // its driven paths (or the supply, for VCC and GND)
  UpdiLine,         // UPDI's driven paths, before its high-voltage stage
  UpdiHighVoltage,  // UPDI's high-voltage stage
};

// One thing that happened in a run, as a fact: the run tells its front ends what it did, and each
// front end decides what to show (the window's widgets, the command line's lines, a station's
// tile). A plain value, so it may be handed on to another thread.
struct TRunEvent {
  enum class TKind {
    DisplayReset,       // the run starts from a clean display: pins unjudged, programmer unknown
    Controls,           // Enabled: the controls that could disturb a run; Power: the supply box too
    Status,             // Text: the run's current step ("Connecting...", "OK", "" when done)
    Pump,               // a moment in which a window may handle what waits for it
    Image,              // Text: the carried image's version; Detail: its info text
    ProgrammerUnknown,  // the programmer has not named itself (yet)
    Identified,         // Text: its serial; Version: the firmware it runs
    FirmwareWritten,    // Version: the firmware it runs after the write
    Measuring,          // Pin, Stage
    PinJudged,          // Pin, Result, Text: the label it now shows ("" keeps the label)
    ProgressRange,      // Maximum: the position that means done
    Progress,           // Position
    Notice,             // Text, Detail: an information with its caption
    Failure,            // Text: the failure as the system words it; Detail: the run's port;
                        // Failure: its kind; PortFailure: the port's step and number
    IdentAnswer,        // Bytes: the identification answer's data area; Position: its count
    HighVoltage,        // Position: the high voltage read, in centivolts, before it is judged
  };

  TKind Kind = TKind::Status;
  std::string Text{};
  std::string Detail{};
  int Pin = 0;
  TMeasuring Stage = TMeasuring::Line;
  TPinResult Result = TPinResult::NotChecked;
  std::vector<TReading> Readings{};  // PinJudged: the readings it was judged by
  std::vector<std::uint8_t> Bytes{};
  std::uint8_t Version = 0;
  int Position = 0;
  int Maximum = 0;
  bool Enabled = false;
  bool Power = false;
  TFailureKind Failure = TFailureKind::None;
  std::optional<TPortFailure> PortFailure{};
  bool Passed() const { return Result == TPinResult::Passed; }
};

// Where a run tells what happens. Called on the run's own thread, in the order things happen.
class TRunEvents {
 public:
  virtual ~TRunEvents() = default;
  virtual void On(const TRunEvent& event) = 0;
};

// Takes every event and shows nothing: for runs nobody watches.
class TNoEvents final : public TRunEvents {
 public:
  void On(const TRunEvent&) override {}
};

}  // namespace kiv
