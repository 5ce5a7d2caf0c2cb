#pragma once

#include <string>
#include <vector>

namespace kiv {

// Whether the arguments ask for several programmers at once: several --port or --simulate, --all,
// or the station. A single port stays with the single run.
bool IsLanesCommand(const std::vector<std::string>& args);

// Runs them and returns the exit status: the worst of the lanes, or 64 for bad usage.
int RunLanesCommand(const std::vector<std::string>& args);

}  // namespace kiv
