// kivprog without the store of results: the fleet's commands say why they are not there.
#include <iostream>

#include "CentralCommand.h"
#include "ExitStatus.h"

namespace kiv::cli {

namespace {

int NotBuilt() {
  std::cerr << "kivprog: the central store is not part of this build of kivprog (it has no "
               "PostgreSQL client library)\n";
  return Exit::Usage;
}

}  // namespace

int AuditCommand(const std::vector<std::string>&) {
  return NotBuilt();
}

int FleetCommand(const std::vector<std::string>&) {
  return NotBuilt();
}

int BundlePublishCommand(const std::vector<std::string>&) {
  return NotBuilt();
}

int BundlePromoteCommand(const std::vector<std::string>&) {
  return NotBuilt();
}

int BundleStatusCommand(const std::vector<std::string>&) {
  return NotBuilt();
}

}  // namespace kiv::cli
