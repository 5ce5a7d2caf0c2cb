#include "Outcome.h"

namespace kiv {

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

TLaneVerdict LaneVerdictOf(TTestVerdict v) {
  switch (v) {
    case TTestVerdict::Passed:
      return TLaneVerdict::Pass;
    case TTestVerdict::ErrorsFound:
      return TLaneVerdict::Fail;
    case TTestVerdict::Failed:
    case TTestVerdict::Interrupted:
      return TLaneVerdict::Error;
  }
  return TLaneVerdict::Error;
}

TLaneVerdict LaneVerdictOf(TUpdateVerdict v) {
  switch (v) {
    case TUpdateVerdict::Written:
    case TUpdateVerdict::UpToDate:
      return TLaneVerdict::Pass;
    case TUpdateVerdict::Failed:
    case TUpdateVerdict::Interrupted:
      return TLaneVerdict::Error;
  }
  return TLaneVerdict::Error;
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

}  // namespace kiv
