#include "PortChoice.h"

#include <filesystem>

#include "PortWatcher.h"
#include "StrNatComp.h"

namespace kiv::station {

bool TakesPort(const TPortInfo& port, const std::vector<std::string>& patterns) {
  if (patterns.empty()) return port.Usb;
  const std::string last = std::filesystem::path(port.Name).filename().string();
  for (const std::string& p : patterns)
    for (const std::string* name : {&port.ById, &port.VidPid, &port.Name, &last})
      if (!name->empty() && MatchPattern(p, *name)) return true;
  return false;
}

std::optional<std::vector<std::string>> ProgrammerPorts(const std::vector<std::string>& patterns) {
  const auto ports = DescribePorts();
  if (!ports) return std::nullopt;
  std::vector<std::string> taken;
  for (const TPortInfo& p : *ports)
    if (TakesPort(p, patterns)) taken.push_back(p.Name);
  SortPortList(taken);
  return taken;
}

}  // namespace kiv::station
