#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Outcome.h"

namespace kiv::results {

// One stored run, flat: what the store writes and what history, exports and the report read back;
// every report of a run is its record in JSON form (RunJson.h). Texts are UTF-8 (see CleanText).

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
  std::string Result;  // PinResultName(): "passed", "failed", "no-test", "not-checked"
};

struct TRunRecord {
  std::int64_t Id = 0;         // given by the store
  std::string RunId;           // the run's UUID, made when it started; empty for older runs
  std::int64_t StartedMs = 0;  // UTC, milliseconds since 1970
  std::int64_t DurationMs = 0;
  std::string Station;
  // Who ran it and for which order, where told; nullopt when not (and for runs recorded before
  // they were kept).
  std::optional<std::string> Operator;
  std::optional<std::string> Order;
  std::string ProgramVersion;
  std::string Port;
  TJob Job = TJob::Test;  // Test or Update
  TVerdict Verdict = TVerdict::Failed;
  // The words stored for the job and the verdict where this program knows no such job or verdict
  // (a run of a newer program), shown as they stand wherever the run is shown (JobName, VerdictName
  // below); empty otherwise. Job and Verdict then hold Test and Failed: a run that did not pass.
  std::string UnknownJob, UnknownVerdict;
  std::string FailureText;  // as the dialog shows it, "\r\n" included
  // FailureKindName() when the run failed or was stopped; nullopt for a run without a failure,
  // and for runs recorded before the kind was kept.
  std::optional<std::string> FailureKind;
  std::optional<std::string> FailureCause;  // the port's cause in words, where one was told
  std::optional<std::string> Serial;
  std::optional<int> ProgrammerVersion;
  std::optional<int> SysCode;
  // Test runs.
  std::optional<int> PowerIndex, Voltage, Tolerance;
  std::vector<TStoredPin> Pins;
  std::vector<TStoredReading> Readings;
  std::optional<std::array<int, 2>> Leds;  // the last LED words sent
  // The limits table that judged it: its name, version and SHA-256; nullopt for runs recorded
  // before the table was kept.
  std::optional<std::string> LimitsName, LimitsVersion, LimitsSha256;
  // Update runs.
  std::optional<int> VersionBefore, VersionAfter, CarriedVersion;
  std::optional<std::string> CarriedInfo;
  std::optional<std::int64_t> CarriedEndOffset;
  // The SHA-256 of the image carried, as of the limits file; nullopt for runs recorded before it
  // was kept.
  std::optional<std::string> CarriedSha256;
  std::optional<int> BlocksTotal, BlocksWritten;
  std::optional<bool> Forced;

  // The signed configuration bundle the run ran under; nullopt: it ran without one (every run
  // recorded before bundles were kept did).
  std::optional<TBundleId> Bundle;

  // A spool's run: the central store it waits for, without its password (the spool's
  // destination); nullopt in a store of results.
  std::optional<std::string> Destination;

  // Not stored: whether a live report's run was committed anywhere (the central store or the
  // spool), told only when recording is required; nullopt otherwise.
  std::optional<bool> Recorded;

  bool Good() const { return kiv::Good(Verdict); }
};

// A bundle as a station, the fleet's lists and the panel name it: "NAME vVERSION".
std::string BundleNameAndVersion(const std::string& name, std::int64_t version);
// A bundle as history and the report show it: "NAME vVERSION (SHA-256's first 12 digits)".
std::string BundleLabel(const TBundleId& bundle);

// Which limits judged a run, as history and the report show it: "NAME VERSION (SHA-256's first
// 12 digits)"; "" for an update or a run recorded before the table was kept.
std::string LimitsLabel(const TRunRecord& run);

// Where and by what a run was made: the parts of a record that the outcome does not carry.
// The run's own identity (TRunOutcome::Identity) comes first; empty parts are taken from here.
struct TRunContext {
  std::string Station;         // empty: this host's name
  std::string ProgramVersion;  // empty: this build's version
  std::string Operator = {};
  std::string Order = {};
};

// The job's and the verdict's names as a stored run shows them: this program's word, or the word
// stored where this program knows none.
std::string JobName(const TRunRecord& run);
std::string VerdictName(const TRunRecord& run);

TRunRecord MakeRecord(const TTestOutcome& outcome, const TRunContext& context = {});
TRunRecord MakeRecord(const TUpdateOutcome& outcome, const TRunContext& context = {});

// A stored pin's result word. Runs recorded before the word was kept tell it by their icon and
// judgement: judged good or bad, a cross without a judgement ("no test"), or nothing.
std::string PinResultOf(int icon, const std::optional<bool>& passed);

// Text fit for the store and every JSON report: valid UTF-8 stays as it is, and whatever is not
// becomes U+FFFD, as the JSON writer replaces it (a port whose name is not UTF-8 keeps the rest of
// its name). Zero bytes go, since PostgreSQL's text cannot hold them.
std::string CleanText(const std::string& text);

// This host's name, and the program's version as records carry them.
std::string HostName();
std::string ThisProgramVersion();

// "2026-12-16T06:46:54.123Z"
std::string IsoTime(std::int64_t utcMs);

}  // namespace kiv::results
