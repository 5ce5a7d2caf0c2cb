// Systems whose serial ports we do not know how to list: the port box keeps what it has.
#include "PortList.h"

namespace kiv {

std::optional<std::vector<std::string>> EnumeratePorts() {
  return std::nullopt;
}

}  // namespace kiv
