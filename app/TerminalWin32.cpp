// Terminals on Windows: the console.
#include <io.h>
#include <windows.h>

#include "Terminal.h"

namespace kiv::cli {

bool IsTerminal(std::FILE* stream) {
  return _isatty(_fileno(stream)) != 0;
}

std::optional<std::size_t> TerminalColumns(std::FILE* stream) {
  if (!IsTerminal(stream)) return std::nullopt;
  CONSOLE_SCREEN_BUFFER_INFO info;
  const HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  if (!GetConsoleScreenBufferInfo(console, &info)) return std::nullopt;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  if (columns <= 0) return std::nullopt;
  return static_cast<std::size_t>(columns);
}

// The Windows build signs nothing (no libsodium), so no password is ever asked for there.
std::optional<std::string> ReadSecretLine(const char*, std::size_t) {
  return std::nullopt;
}

}  // namespace kiv::cli
