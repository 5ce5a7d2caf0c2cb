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
