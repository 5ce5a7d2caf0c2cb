#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>

namespace kiv::cli {

// Whether the stream goes to a terminal, where a person reads it as it comes (a progress bar
// then redraws one line instead of printing one per step).
bool IsTerminal(std::FILE* stream);

// How many columns the terminal the stream goes to shows; nullopt when it is not a terminal or
// does not say.
std::optional<std::size_t> TerminalColumns(std::FILE* stream);

}  // namespace kiv::cli
