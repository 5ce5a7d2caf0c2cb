#pragma once

#include <cstdio>

namespace kiv::cli {

// Whether the stream goes to a terminal, where a person reads it as it comes (a progress bar
// then redraws one line instead of printing one per step).
bool IsTerminal(std::FILE* stream);

}  // namespace kiv::cli
