// The causes of port failures on Windows, where the error numbers are GetLastError() values.
#include <windows.h>

#include "PortHint.h"
#include "SerialLine.h"

namespace kiv {

std::optional<std::string> PortFailureHint(const std::string& port, const TPortFailure& failure) {
  if (port.empty()) return std::nullopt;
  const bool opening = failure.Step == ComText::Open;
  const std::string name = port + ": ";
  switch (failure.OsError) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      if (opening) return name + "no such port";
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      if (opening) return name + "in use by another program";
      break;
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_BAD_COMMAND:
      return name + "disappeared (unplugged?)";
    default:
      break;
  }
  return std::nullopt;
}

// The window's texts stay as they are on Windows.
bool WindowShowsPortHint(const TPortFailure&) {
  return false;
}

}  // namespace kiv
