// Placeholder: port enumeration comes with the serial backends.
#include "PortList.h"

namespace kiv {
std::optional<std::vector<std::string>> EnumeratePorts() {
  return std::nullopt;
}
}  // namespace kiv
