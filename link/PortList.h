#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kiv {

// Names of the serial ports present, sorted alphabetically without regard to letter case, each a
// name that TSerialLine::Open accepts. nullopt when the system's list cannot be read at all; the
// caller then keeps the list it has.
std::optional<std::vector<std::string>> EnumeratePorts();

// Sorts names alphabetically without regard to letter case, as the port listings deliver them.
void SortIgnoringCase(std::vector<std::string>& names);

}  // namespace kiv
