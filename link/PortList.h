#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kiv {

// Names of the serial ports present, sorted alphabetically without regard to letter case, each a
// name that TSerialLine::Open accepts. nullopt when the system's list cannot be read at all; the
// caller then keeps the list it has.
std::optional<std::vector<std::string>> EnumeratePorts();

// What the system tells of a port beyond its name.
struct TPortInfo {
  std::string Name;    // as EnumeratePorts names it
  bool Usb = false;    // a USB serial adapter
  std::string VidPid;  // "0403:6001"; empty when unknown
  std::string Serial;  // the USB device's serial number; empty when unknown
  std::string ById;    // Linux: its name in /dev/serial/by-id; empty when it has none
};

// Every port EnumeratePorts lists, described; nullopt when the list cannot be read.
std::optional<std::vector<TPortInfo>> DescribePorts();
// One port by any name that reaches it (a link in a watched folder, say); Name is the name given.
TPortInfo DescribePort(const std::string& port);

// Where a port sits: the USB port of the PC it is plugged into, as the system names it, so that
// a programmer plugged into the same USB port again is found at the same place. Linux: its name
// in /dev/serial/by-path, else its name in /dev/serial/by-id, else the port's own file name;
// Windows: the port's name.
std::string PortPlace(const std::string& port);

// Sorts names alphabetically without regard to letter case, as the port listings deliver them.
void SortIgnoringCase(std::vector<std::string>& names);

}  // namespace kiv
