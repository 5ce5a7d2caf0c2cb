#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "TempDir.h"

namespace kiv::test {

// A program run through the shell, as a script on a line would run it, and what it left.
struct TShellResult {
  int Exit = -1;
  std::string Out, Err;
};

// One shell word, whatever it holds.
inline std::string ShellQuoted(const std::string& s) {
  std::string q = "'";
  for (char c : s)
    q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs COMMAND with its output and errors in the files OUT and ERR, and reads them back.
inline TShellResult RunShell(const std::string& command, const std::string& out,
                             const std::string& err) {
  const int status = std::system(("(" + command + ") >" + out + " 2>" + err).c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadText(out), ReadText(err)};
}

}  // namespace kiv::test
