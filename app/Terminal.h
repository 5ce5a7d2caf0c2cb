#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>

namespace kiv::cli {

// Whether the stream goes to a terminal, where a person reads it as it comes (a progress bar
// then redraws one line instead of printing one per step).
bool IsTerminal(std::FILE* stream);

// How many columns the terminal the stream goes to shows; nullopt when it is not a terminal or
// does not say.
std::optional<std::size_t> TerminalColumns(std::FILE* stream);

// One line from standard input, its end taken off: a password, never echoed when a person types
// it at a terminal (prompt is shown there on standard error). At most most bytes; nullopt at the
// input's end or beyond.
std::optional<std::string> ReadSecretLine(const char* prompt, std::size_t most);

}  // namespace kiv::cli
