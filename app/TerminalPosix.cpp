// Terminals on POSIX systems.
#include <sys/ioctl.h>
#include <unistd.h>

#include "Terminal.h"

namespace kiv::cli {

bool IsTerminal(std::FILE* stream) {
  return ::isatty(::fileno(stream)) == 1;
}

std::optional<std::size_t> TerminalColumns(std::FILE* stream) {
  if (!IsTerminal(stream)) return std::nullopt;
  winsize size{};
  if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return size.ws_col;
}

}  // namespace kiv::cli
