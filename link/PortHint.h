#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// A failure of the serial layer read back from its text: "<step> (Error: <code>)".
struct TPortFailure {
  std::string Step;
  int Code = 0;
};

// The last line of a failure text when it is a serial-layer failure; nullopt for any other text.
std::optional<TPortFailure> ParsePortFailure(std::string_view text);

// The cause of a port failure in words, after the port's name ("/dev/ttyUSB0: permission
// denied; ..."), for a technician who cannot act on an error number alone. Looks at the port as
// it is now (its owner, who holds it). nullopt when there is nothing to add.
std::optional<std::string> PortFailureHint(const std::string& port, std::string_view failureText);

// Whether the window adds that line under its own text: only where the number alone leaves a
// technician stuck. The command line always prints it.
bool WindowShowsPortHint(std::string_view failureText);

}  // namespace kiv
