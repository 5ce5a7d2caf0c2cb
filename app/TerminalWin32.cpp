// Terminals on Windows: the console.
#include <io.h>

#include "Terminal.h"

namespace kiv::cli {

bool IsTerminal(std::FILE* stream) {
  return _isatty(_fileno(stream)) != 0;
}

}  // namespace kiv::cli
