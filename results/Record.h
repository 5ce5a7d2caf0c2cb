#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Outcome.h"

namespace kiv::results {

// One stored run, flat: what the store writes and what history, exports and the report read back.
// Texts are UTF-8; a device text that was not is taken byte by byte as Latin-1 (see CleanText).

struct TStoredReading {
  int Seq = 0;  // order taken within the run
  int Command = 0;
  std::optional<int> Channel;
  int DriveWord = 0;
  int Centivolts = 0;
  int Pin = 0;
  std::optional<int> Low, High;
  std::optional<bool> Passed;
};

struct TStoredPin {
  int Pin = 0;
  std::string Line;
  std::string Label;
  int Icon = 0;
  std::optional<bool> Passed;
};

enum class TJob { Test, Update };

struct TRunRecord {
  std::int64_t Id = 0;         // given by the store
  std::int64_t StartedMs = 0;  // UTC, milliseconds since 1970
  std::int64_t DurationMs = 0;
  std::string Station;
  std::string ProgramVersion;
  std::string Port;
  TJob Job = TJob::Test;
  std::string Verdict;  // VerdictName() of the outcome
  std::string FailureText;
  std::optional<std::string> Serial;
  std::optional<int> ProgrammerVersion;
  std::optional<int> SysCode;
  // Test runs.
  std::optional<int> PowerIndex, Voltage, Tolerance;
  std::vector<TStoredPin> Pins;
  std::vector<TStoredReading> Readings;
  // Update runs.
  std::optional<int> VersionBefore, VersionAfter, CarriedVersion;
  std::optional<std::string> CarriedInfo;
  std::optional<int> BlocksTotal, BlocksWritten;
  std::optional<bool> Forced;

  bool Good() const {
    return Verdict == "passed" || Verdict == "written" || Verdict == "up-to-date";
  }
};

// Where and by what a run was made: the parts of a record that the outcome does not carry.
struct TRunContext {
  std::string Station;         // empty: this host's name
  std::string ProgramVersion;  // empty: this build's version
};

TRunRecord MakeRecord(const TTestOutcome& outcome, const TRunContext& context = {});
TRunRecord MakeRecord(const TUpdateOutcome& outcome, const TRunContext& context = {});

const char* JobName(TJob job);
std::optional<TJob> ParseJob(const std::string& name);
// Every verdict name a record can carry, in the order reports list them.
const std::vector<std::string>& VerdictNames();

// Valid UTF-8 stays as it is; otherwise every byte above 0x7F is taken as Latin-1. Zero bytes go,
// since PostgreSQL's text cannot hold them.
std::string CleanText(const std::string& text);

// This host's name, and the program's version as records carry them.
std::string HostName();
std::string ThisProgramVersion();

// "2026-12-16T06:46:54.123Z"
std::string IsoTime(std::int64_t utcMs);

}  // namespace kiv::results
