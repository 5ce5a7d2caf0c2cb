#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kiv {

// What a run established, as data. The run fills it as it goes; the window shows the run through
// its view, while the command line, the store of results and the station read only this.
// Anything the run did not get to stays empty (nullopt, an empty list), never a guess.

enum class TTestVerdict { Passed, ErrorsFound, Failed, Interrupted };
enum class TUpdateVerdict { Written, UpToDate, Failed, Interrupted };

// The window a reading was judged against: inclusive centivolt bounds. Bounds are signed, since
// a lower bound may lie below zero for a tolerance above the level.
struct TLimits {
  int Low = 0;
  int High = 0;
  bool Contains(int centivolts) const { return centivolts >= Low && centivolts <= High; }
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
  int Icon = 0;       // as the window shows it at the end (0 hidden)
  // true: checked and good; false: checked and failed; nullopt: not checked (the run ended
  // before it, or MISO whose readings mean nothing without the supply).
  std::optional<bool> Passed;
};

// The programmer's identification answer (0xA0).
struct TProgrammerId {
  std::uint8_t Version = 0;
  std::string Serial;
  std::uint16_t SysCode = 0;
};

// What every run carries.
struct TRunOutcome {
  std::string Port;
  std::chrono::system_clock::time_point StartedAt{};  // wall clock
  std::int64_t DurationMs = 0;                        // on the run's own clock
  std::string FailureText;                            // as the dialog shows it, "\r\n" included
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
  int BlocksTotal = 0;    // blocks the write needs
  int BlocksWritten = 0;  // blocks the boot loader acknowledged
  bool Forced = false;    // written although the versions were equal (left Shift)
};

// Machine-readable names of the verdicts, as reports and the store of results spell them.
inline const char* VerdictName(TTestVerdict v) {
  switch (v) {
    case TTestVerdict::Passed:
      return "passed";
    case TTestVerdict::ErrorsFound:
      return "errors-found";
    case TTestVerdict::Failed:
      return "failed";
    case TTestVerdict::Interrupted:
      return "interrupted";
  }
  return "failed";
}

inline const char* VerdictName(TUpdateVerdict v) {
  switch (v) {
    case TUpdateVerdict::Written:
      return "written";
    case TUpdateVerdict::UpToDate:
      return "up-to-date";
    case TUpdateVerdict::Failed:
      return "failed";
    case TUpdateVerdict::Interrupted:
      return "interrupted";
  }
  return "failed";
}

}  // namespace kiv
