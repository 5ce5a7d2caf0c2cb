#include "SerialLine.h"

namespace kiv {

EComError::EComError(const std::string& step) : std::runtime_error(step), Step(step) {}

EComError::EComError(const std::string& step, int osError)
    : std::runtime_error(step + " (Error: " + std::to_string(osError) + ")"),
      Step(step),
      OsError(osError) {}

void ThrowComError(const char* step, int code) {
  throw EComError(step, code);
}

}  // namespace kiv
