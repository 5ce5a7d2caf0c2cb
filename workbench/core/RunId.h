#pragma once

#include <string>

namespace kiv {

// A new run's id: a random UUID in its 36-character lower-case form, so a run can be followed
// from the console to a central store whichever station made it. One file per platform makes it.
std::string NewRunId();

}  // namespace kiv
