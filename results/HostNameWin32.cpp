// This host's name on Windows.
#include <windows.h>

#include "Record.h"

namespace kiv::results {

std::string HostName() {
  char name[256] = {};
  // The DNS host name: ASCII by the rules of DNS, and no sockets library to start for it.
  DWORD size = sizeof name;
  if (!GetComputerNameExA(ComputerNameDnsHostname, name, &size)) return "unknown";
  return name;
}

}  // namespace kiv::results
