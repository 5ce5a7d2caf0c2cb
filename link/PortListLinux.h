#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "PortList.h"

namespace kiv {

// Whether a legacy UART's device file (/dev/ttyS5) has a chip behind it.
using TUartProbe = std::function<bool(const std::string& devPath)>;

// Opens the device and asks the serial core for the chip type.
bool ProbeLegacyUart(const std::string& devPath);

// Every /sys/class/tty entry that has a device behind it, named as in devDir. Legacy UARTs count
// only when sysfs or the probe (ProbeLegacyUart when empty) finds a chip.
std::optional<std::vector<std::string>> EnumeratePortsIn(const std::string& sysClassTty,
                                                         const std::string& devDir,
                                                         const TUartProbe& probe = {});

// The same from a sysfs tree at sysRoot ("/sys") and device files at devRoot ("/dev"), with the
// udev links in devRoot/serial.
std::optional<std::vector<TPortInfo>> DescribePortsIn(const std::string& sysRoot,
                                                      const std::string& devRoot,
                                                      const TUartProbe& probe = {});
TPortInfo DescribePortIn(const std::string& port, const std::string& sysRoot,
                         const std::string& devRoot);
std::string PortPlaceIn(const std::string& port, const std::string& devRoot);

}  // namespace kiv
