#pragma once

#include <string>
#include <vector>

#include "PortList.h"

namespace kiv::station {

// Which ports are programmers, for --all and the station. Without patterns: the USB serial
// adapters (never the PC's own UART, where a scanner or a printer may sit). With patterns: the
// ports where any of them (* and ? as wildcards) matches the by-id name, the VID:PID, the port's
// name or its last part; "*" takes every port.
bool TakesPort(const TPortInfo& port, const std::vector<std::string>& patterns);

// The system's ports that TakesPort takes, in natural order; nullopt when the list cannot be
// read.
std::optional<std::vector<std::string>> ProgrammerPorts(const std::vector<std::string>& patterns);

}  // namespace kiv::station
