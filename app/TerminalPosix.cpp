// Terminals on POSIX systems.
#include <sys/ioctl.h>
#include <termios.h>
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

std::optional<std::string> ReadSecretLine(const char* prompt, std::size_t most) {
  bool typed = ::isatty(STDIN_FILENO) == 1;
  termios before{};
  if (typed && ::tcgetattr(STDIN_FILENO, &before) == 0) {
    termios quiet = before;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::fputs(prompt, stderr);
    std::fflush(stderr);
  } else {
    typed = false;
  }
  std::string line;
  bool ended = false;
  for (int c; (c = std::fgetc(stdin)) != EOF;) {
    if (c == '\n') {
      ended = true;
      break;
    }
    if (line.size() == most) {
      line.clear();
      break;
    }
    line += static_cast<char>(c);
  }
  if (typed) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &before);
    std::fputs("\n", stderr);
  }
  if (!ended && line.empty()) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace kiv::cli
