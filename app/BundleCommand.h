#pragma once

#include <string>
#include <vector>

#include "Options.h"

namespace kiv::cli {

// kivprog bundle make, show, keygen, sign and verify. args: the whole command line after
// "kivprog" ("bundle", the subcommand, its options). Returns the exit status.
int BundleCommand(options::TCommands command, const std::vector<std::string>& args);

}  // namespace kiv::cli
