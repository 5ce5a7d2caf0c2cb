// Systems whose serial ports we do not know how to list: the port box keeps what it has.
#include "PortList.h"

namespace kiv {

std::optional<std::vector<std::string>> EnumeratePorts() {
  return std::nullopt;
}

std::optional<std::vector<TPortInfo>> DescribePorts() {
  return std::nullopt;
}

TPortInfo DescribePort(const std::string& port) {
  TPortInfo info;
  info.Name = port;
  return info;
}

std::string PortPlace(const std::string& port) {
  return port;
}

}  // namespace kiv
