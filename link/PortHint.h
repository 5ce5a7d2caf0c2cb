#pragma once

#include <optional>
#include <string>

namespace kiv {

// A failure of the serial layer that carried an error number of the operating system, as its
// EComError gave it: the failed step (one of ComText) and the number.
struct TPortFailure {
  std::string Step;
  int OsError = 0;
  bool operator==(const TPortFailure&) const = default;
};

// The cause of a port failure in words, after the port's name ("/dev/ttyUSB0: permission
// denied; ..."), for a technician who cannot act on an error number alone. Looks at the port as
// it is now (its owner, who holds it). nullopt when there is nothing to add.
std::optional<std::string> PortFailureHint(const std::string& port, const TPortFailure& failure);

// Whether the window adds that line under its own text: only where the number alone leaves a
// technician stuck. The command line always prints it.
bool WindowShowsPortHint(const TPortFailure& failure);

}  // namespace kiv
