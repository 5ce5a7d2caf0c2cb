#pragma once

#include <string>
#include <vector>

namespace kiv::cli {

// kivprog's side of the central store's fleet tables.

// "audit ..." and "audit verify ...": the arguments without the program's name. Listing: 0, 2
// when the store cannot be read, 64 for bad usage. verify: 0 when the chain holds, 1 when it is
// broken (the first broken link named on standard error).
int AuditCommand(const std::vector<std::string>& args);

// "fleet ...": every station by its newest heartbeat; 0, 2 when the store cannot be read, 64.
int FleetCommand(const std::vector<std::string>& args);

// "bundle publish|promote|status ...": the arguments without the program's name. 0, 2 when the
// store could not take or give it, 64 for bad usage.
int BundlePublishCommand(const std::vector<std::string>& args);
int BundlePromoteCommand(const std::vector<std::string>& args);
int BundleStatusCommand(const std::vector<std::string>& args);

}  // namespace kiv::cli
