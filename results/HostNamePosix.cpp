// This host's name on POSIX systems.
#include <unistd.h>

#include "Record.h"

namespace kiv::results {

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "unknown";
  return name;
}

}  // namespace kiv::results
