#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "PortHint.h"

namespace kiv {

// What a run established, as data. The run fills it as it goes; the window shows the run through
// its view, while the command line, the store of results and the station read only this.
// Anything the run did not get to stays empty (nullopt, an empty list), never a guess.

enum class TTestVerdict { Passed, ErrorsFound, Failed, Interrupted };
// NewerKept: the programmer's firmware was newer than the image and was left as it is.
enum class TUpdateVerdict { Written, UpToDate, NewerKept, Failed, Interrupted };

// The verdict of either run, as a stored record, a report or a filter names it.
enum class TVerdict { Passed, ErrorsFound, Written, UpToDate, NewerKept, Failed, Interrupted };
inline constexpr TVerdict AllVerdicts[] = {
    TVerdict::Passed,    TVerdict::ErrorsFound, TVerdict::Written,    TVerdict::UpToDate,
    TVerdict::NewerKept, TVerdict::Failed,      TVerdict::Interrupted};

// What is done with a programmer: a run of one kind (a stored run is a test or an update), or
// an update followed by a test (a lane's job).
enum class TJob { Test, Update, UpdateTest };

// How a pin ended: judged good or bad, shown as "no test" (MISO, whose readings mean nothing
// without the supply), or never judged (the run ended before it).
enum class TPinResult { NotChecked, Passed, Failed, NoTest };

// What kind of failure ended a run, for scripts and statistics; the failure text stays the
// system's own words.
enum class TFailureKind {
  None,
  NoAnswer,      // nothing, or not a frame's first byte, came back in time
  BadAnswer,     // an answer came but was cut off, out of sequence, mis-summed or too short
  DeviceStatus,  // the programmer answered with a status other than success
  Crypt,         // the boot loader refused a block's key
  WrongType,     // the programmer is not of the accepted type
  Port,          // the serial port failed (cannot be opened, read or written)
  Image,         // the firmware image to write is missing or unusable
  Interrupted,   // stopped on request (Ctrl-C, the station's end) at a stop point
  Other,
};

// The window a reading was judged against: inclusive centivolt bounds. Bounds are signed, since
// a lower bound may lie below zero for a tolerance above the level.
struct TLimits {
  int Low = 0;
  int High = 0;
  bool Contains(int centivolts) const { return centivolts >= Low && centivolts <= High; }
};

// Which limits table judged a test run: enough to find the very file again.
struct TLimitsId {
  std::string Name;
  std::string Version;
  std::string Sha256;  // of the file's bytes; of its file form (LimitsText) for the built-in table
  bool operator==(const TLimitsId&) const = default;
};

// Which signed configuration bundle a run ran under: its name, its version and the SHA-256 of
// its signed contents. A run without one carries none.
struct TBundleId {
  std::string Name;
  std::int64_t Version = 0;
  std::string Sha256;
  bool operator==(const TBundleId&) const = default;
};

// One measurement: 0xA3 on a channel after a drive word, or the high voltage by 0xA5.
struct TReading {
  std::uint8_t Command = 0;  // 0xA3 or 0xA5
  int Channel = -1;          // -1 for 0xA5
  std::uint16_t DriveWord = 0;
  std::uint16_t Centivolts = 0;
  int Pin = 0;                    // the pin it was taken for; 0 for the closing reading
  std::optional<TLimits> Limits;  // nullopt: taken but not judged
  std::optional<bool> Passed;     // nullopt exactly when Limits is
};

// One pin of the connector as the run left it.
struct TPinOutcome {
  int Pin = 0;
  std::string Line;   // MOSI, VCC, OSC, UPDI, RESET, SCK, MISO, GND
  std::string Label;  // as the window shows it at the end
  TPinResult Result = TPinResult::NotChecked;
  // true: checked and good; false: checked and failed; nullopt: not checked (the run ended
  // before it, or MISO whose readings mean nothing without the supply).
  std::optional<bool> Passed() const {
    if (Result == TPinResult::Passed) return true;
    if (Result == TPinResult::Failed) return false;
    return std::nullopt;
  }
};

// The programmer's identification answer (0xA0).
struct TProgrammerId {
  std::uint8_t Version = 0;
  std::string Serial;
  std::uint16_t SysCode = 0;
};

// Who ran a run, where and for what, as chosen by whoever starts it; empty parts are not known
// (an empty station is this host's). Fixed when the run starts: a field changed during a run
// counts from the next one.
struct TRunIdentity {
  std::string Station;
  std::string Operator;
  std::string Order;
};

// A station's name, an operator or an order is at most this many characters, without control
// characters: it comes from a scanner, a hand-edited file or a command line, and goes into every
// record, report and tile of the run.
inline constexpr std::size_t MaxIdentityChars = 128;

// Why a value cannot name a station, an operator or an order ("longer than 128 characters",
// "holds control characters", "is not UTF-8"); nullopt when it can.
std::optional<std::string> IdentityValueProblem(std::string_view value);

// What every run carries.
struct TRunOutcome {
  std::string RunId;  // made when the run starts (RunId.h)
  std::string Port;
  TRunIdentity Identity;
  std::chrono::system_clock::time_point StartedAt{};  // wall clock
  std::int64_t DurationMs = 0;                        // on the run's own clock
  std::string FailureText;                            // as the dialog shows it, "\r\n" included
  TFailureKind FailureKind = TFailureKind::None;
  // The serial layer's failed step and the system's error number, when the port failed with one.
  std::optional<TPortFailure> PortFailure;
  // The port's cause of a port failure in words ("... disappeared (unplugged?)"), where the
  // front end that ran it could tell one.
  std::optional<std::string> FailureCause;
  // The bundle the run ran under, fixed as it starts; nullopt: it ran without one.
  std::optional<TBundleId> Bundle;
};

struct TTestOutcome : TRunOutcome {
  TTestVerdict Verdict = TTestVerdict::Failed;
  std::optional<TProgrammerId> Programmer;  // once identified with the accepted system code
  int PowerIndex = 0;                       // 0: 3.3 V, 1: 5 V (USB)
  std::uint16_t Voltage = 330;
  std::uint16_t Tolerance = 20;
  std::array<TPinOutcome, 8> Pins{};               // in the order of Pins()
  std::vector<TReading> Readings;                  // every reading, in the order taken
  std::vector<std::array<std::uint16_t, 2>> Leds;  // every LED word pair sent, in order
  std::optional<TReading> HighVoltage;             // also in Readings
  TLimitsId Limits;                                // the table the readings were judged by

  const TPinOutcome* Pin(int pin) const {
    for (const TPinOutcome& p : Pins)
      if (p.Pin == pin) return &p;
    return nullptr;
  }
};

struct TUpdateOutcome : TRunOutcome {
  TUpdateVerdict Verdict = TUpdateVerdict::Failed;
  std::optional<std::string> Serial;          // from the boot loader's 0xF2
  std::optional<std::uint8_t> VersionBefore;  // 0xF3 before the write
  std::optional<std::uint8_t> VersionAfter;   // 0xF3 after the write, when written
  std::uint8_t CarriedVersion = 0;
  std::string CarriedInfo;
  std::uint32_t CarriedEndOffset = 0;
  std::string CarriedSha256;  // of the image's bytes; empty: not known
  int BlocksTotal = 0;        // blocks the write needs
  int BlocksWritten = 0;      // blocks the boot loader acknowledged
  bool Forced = false;        // written although the versions were equal (left Shift)
};

// The verdict a technician reads from across the bench: a test that found bad pins fails; a run
// that could not finish (no answer, a port that went, an interrupt) is an error.
enum class TLaneVerdict { Pass, Fail, Error };
const char* LaneVerdictName(TLaneVerdict v);  // "PASS", "FAIL", "ERROR"
TLaneVerdict LaneVerdictOf(TVerdict v);
TLaneVerdict LaneVerdictOf(TTestVerdict v);
TLaneVerdict LaneVerdictOf(TUpdateVerdict v);

// Icons of the window's pin images; the store of results keeps a pin's last one too.
namespace Icon {
inline constexpr int Hidden = 0;
inline constexpr int Measuring = 1;
inline constexpr int Passed = 2;
inline constexpr int Failed = 3;
inline constexpr int UpdiFirst = 4;
inline constexpr int UpdiHighVoltage = 5;
}  // namespace Icon

// The icon a judged pin shows: a check mark, a cross (also for "no test"), or none.
int JudgedIcon(TPinResult result);

// Machine-readable names, as reports and the store of results spell them.
const char* PinResultName(TPinResult r);      // "not-checked", "passed", "failed", "no-test"
const char* FailureKindName(TFailureKind k);  // nullptr for None; "no-answer", "port", ...

// Machine-readable names of the verdicts, as reports and the store of results spell them:
// "passed", "errors-found", "written", "up-to-date", "newer-kept", "failed", "interrupted".
const char* VerdictName(TVerdict v);
std::optional<TVerdict> ParseVerdict(std::string_view name);
// The verdicts a word names, in any case: a run's own verdict, or a summary's PASS, FAIL or
// ERROR for every verdict shown so; none for a word that names none.
std::vector<TVerdict> VerdictsNamed(std::string_view word);
// "PASS, FAIL, ERROR, passed, errors-found, ...": every word VerdictsNamed takes.
std::string VerdictWords();
TVerdict VerdictOf(TTestVerdict v);
TVerdict VerdictOf(TUpdateVerdict v);
inline const char* VerdictName(TTestVerdict v) {
  return VerdictName(VerdictOf(v));
}
inline const char* VerdictName(TUpdateVerdict v) {
  return VerdictName(VerdictOf(v));
}
// Passed, written, up to date or newer kept: the programmer is as it should be.
bool Good(TVerdict v);

// "test", "update", "update+test".
const char* JobName(TJob job);
std::optional<TJob> ParseJob(std::string_view name);

}  // namespace kiv
