#pragma once

#include "Options.h"

namespace kiv::cli {

// kivprog test and update, on one port or several (one lane each, all at once), and kivprog
// station. One pipeline for all: the lanes tell the console what happens, and every job that
// ends goes to the sinks the options asked for. Returns the exit status.
int RunJobs(const options::TRunCommand& command);
int RunStation(const options::TRunCommand& command);

}  // namespace kiv::cli
