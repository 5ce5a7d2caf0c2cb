#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kiv {

// Names of the serial ports present, sorted alphabetically without regard to letter case, each a
// name that TSerialLine::Open accepts. nullopt when the system's list cannot be read at all; the
// caller then keeps the list it has.
std::optional<std::vector<std::string>> EnumeratePorts();

#ifndef _WIN32
// Linux: every /sys/class/tty entry that has a device behind it, named as in devDir.
std::optional<std::vector<std::string>> EnumeratePortsIn(const std::string& sysClassTty,
                                                         const std::string& devDir);
#endif

}  // namespace kiv
