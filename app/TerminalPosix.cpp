// Terminals on POSIX systems.
#include <unistd.h>

#include "Terminal.h"

namespace kiv::cli {

bool IsTerminal(std::FILE* stream) {
  return ::isatty(::fileno(stream)) == 1;
}

}  // namespace kiv::cli
