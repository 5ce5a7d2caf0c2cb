#include "Outcome.h"

#include <algorithm>

#include "Format.h"

namespace kiv {

std::optional<std::string> IdentityValueProblem(std::string_view value) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < value.size();) {
    const std::size_t n = Utf8Length(value, i);
    if (n == 0) return "is not UTF-8";
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c == 0x7F ||
        (n == 2 && c == 0xC2 && static_cast<unsigned char>(value[i + 1]) < 0xA0))
      return "holds control characters";
    // Counted as it goes: a value of megabytes is refused without being walked to its end.
    if (++chars > MaxIdentityChars)
      return "is longer than " + std::to_string(MaxIdentityChars) + " characters";
    i += n;
  }
  return std::nullopt;
}

const char* PinResultName(TPinResult r) {
  switch (r) {
    case TPinResult::NotChecked:
      return "not-checked";
    case TPinResult::Passed:
      return "passed";
    case TPinResult::Failed:
      return "failed";
    case TPinResult::NoTest:
      return "no-test";
  }
  // Reached only by a value that is none of the enumerators, such as one cast from a number. The
  // switches here have no default, so a compiler can warn when a new enumerator is left out.
  return "not-checked";
}

const char* LaneVerdictName(TLaneVerdict v) {
  switch (v) {
    case TLaneVerdict::Pass:
      return "PASS";
    case TLaneVerdict::Fail:
      return "FAIL";
    case TLaneVerdict::Error:
      return "ERROR";
  }
  return "ERROR";
}

// ErrorsFound is the one verdict that gives FAIL: the test ran to its end and found bad pins.
// Failed and Interrupted say nothing about the pins and give ERROR.
TLaneVerdict LaneVerdictOf(TVerdict v) {
  switch (v) {
    case TVerdict::Passed:
    case TVerdict::Written:
    case TVerdict::UpToDate:
    case TVerdict::NewerKept:
      return TLaneVerdict::Pass;
    case TVerdict::ErrorsFound:
      return TLaneVerdict::Fail;
    case TVerdict::Failed:
    case TVerdict::Interrupted:
      return TLaneVerdict::Error;
  }
  return TLaneVerdict::Error;
}

TLaneVerdict LaneVerdictOf(TTestVerdict v) {
  return LaneVerdictOf(VerdictOf(v));
}

TLaneVerdict LaneVerdictOf(TUpdateVerdict v) {
  return LaneVerdictOf(VerdictOf(v));
}

int JudgedIcon(TPinResult result) {
  switch (result) {
    case TPinResult::Passed:
      return Icon::Passed;
    case TPinResult::Failed:
    case TPinResult::NoTest:
      return Icon::Failed;
    case TPinResult::NotChecked:
      return Icon::Hidden;
  }
  return Icon::Hidden;
}

const char* FailureKindName(TFailureKind k) {
  switch (k) {
    // A caller must test for null before making a std::string of this, since that is undefined for
    // a null pointer.
    case TFailureKind::None:
      return nullptr;
    case TFailureKind::NoAnswer:
      return "no-answer";
    case TFailureKind::BadAnswer:
      return "bad-answer";
    case TFailureKind::DeviceStatus:
      return "device-status";
    case TFailureKind::Crypt:
      return "crypt";
    case TFailureKind::WrongType:
      return "wrong-type";
    case TFailureKind::Port:
      return "port";
    case TFailureKind::Image:
      return "image";
    case TFailureKind::Interrupted:
      return "interrupted";
    case TFailureKind::Other:
      return "other";
  }
  return "other";
}

const char* VerdictName(TVerdict v) {
  switch (v) {
    case TVerdict::Passed:
      return "passed";
    case TVerdict::ErrorsFound:
      return "errors-found";
    case TVerdict::Written:
      return "written";
    case TVerdict::UpToDate:
      return "up-to-date";
    case TVerdict::NewerKept:
      return "newer-kept";
    case TVerdict::Failed:
      return "failed";
    case TVerdict::Interrupted:
      return "interrupted";
  }
  return "failed";
}

// The match is exact, letter case included. A verdict left out of AllVerdicts would still get a
// name from VerdictName but could not be read back.
std::optional<TVerdict> ParseVerdict(std::string_view name) {
  for (TVerdict v : AllVerdicts)
    if (name == VerdictName(v)) return v;
  return std::nullopt;
}

namespace {

bool SameWord(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

constexpr TLaneVerdict AllLaneVerdicts[] = {TLaneVerdict::Pass, TLaneVerdict::Fail,
                                            TLaneVerdict::Error};

}  // namespace

std::vector<TVerdict> VerdictsNamed(std::string_view word) {
  std::vector<TVerdict> named;
  for (TVerdict v : AllVerdicts)
    if (SameWord(word, VerdictName(v))) named.push_back(v);
  for (TLaneVerdict lane : AllLaneVerdicts)
    if (SameWord(word, LaneVerdictName(lane)))
      for (TVerdict v : AllVerdicts)
        if (LaneVerdictOf(v) == lane) named.push_back(v);
  return named;
}

std::string VerdictWords() {
  std::string words;
  for (TLaneVerdict lane : AllLaneVerdicts)
    words += (words.empty() ? "" : ", ") + std::string(LaneVerdictName(lane));
  for (TVerdict v : AllVerdicts)
    words += ", " + std::string(VerdictName(v));
  return words;
}

TVerdict VerdictOf(TTestVerdict v) {
  switch (v) {
    case TTestVerdict::Passed:
      return TVerdict::Passed;
    case TTestVerdict::ErrorsFound:
      return TVerdict::ErrorsFound;
    case TTestVerdict::Failed:
      return TVerdict::Failed;
    case TTestVerdict::Interrupted:
      return TVerdict::Interrupted;
  }
  return TVerdict::Failed;
}

TVerdict VerdictOf(TUpdateVerdict v) {
  switch (v) {
    case TUpdateVerdict::Written:
      return TVerdict::Written;
    case TUpdateVerdict::UpToDate:
      return TVerdict::UpToDate;
    case TUpdateVerdict::NewerKept:
      return TVerdict::NewerKept;
    case TUpdateVerdict::Failed:
      return TVerdict::Failed;
    case TUpdateVerdict::Interrupted:
      return TVerdict::Interrupted;
  }
  return TVerdict::Failed;
}

bool Good(TVerdict v) {
  // The same four verdicts that LaneVerdictOf turns into PASS; a new good verdict has to be added
  // in both places.
  return v == TVerdict::Passed || v == TVerdict::Written || v == TVerdict::UpToDate ||
         v == TVerdict::NewerKept;
}

const char* JobName(TJob job) {
  switch (job) {
    case TJob::Test:
      return "test";
    case TJob::Update:
      return "update";
    case TJob::UpdateTest:
      return "update+test";
  }
  return "test";
}

std::optional<TJob> ParseJob(std::string_view name) {
  // A new job must be added to this list as well as to JobName, or its name would not parse.
  for (TJob j : {TJob::Test, TJob::Update, TJob::UpdateTest})
    if (name == JobName(j)) return j;
  return std::nullopt;
}

}  // namespace kiv
