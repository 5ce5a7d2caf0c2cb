#include "SerialLine.h"

namespace kiv {

std::string ComErrorText(const char* step, int code) {
  return std::string(step) + " (Error: " + std::to_string(code) + ")";
}

void ThrowComError(const char* step, int code) {
  throw EComError(ComErrorText(step, code));
}

}  // namespace kiv
