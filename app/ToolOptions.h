#pragma once

#include <optional>
#include <string>
#include <vector>

// The workbench program's own command-line options. Plain arguments are no options: the hidden
// start option reads them as they are.
namespace kiv {

struct TToolOptions {
  enum TAction { Run, Help, Version, UsageError };
  TAction Action = Run;
  // "--simulate" (empty) or "--simulate=SWITCH,...": the stand-in's switches.
  std::optional<std::string> Simulate;
  // For UsageError: what was wrong.
  std::string Error;
};

// args: the arguments after the program's name. Help and version win over any error, so they
// can be answered before Qt has taken its own options (such as -platform) out of the list; a
// start checks for errors after that.
TToolOptions ParseToolOptions(const std::vector<std::string>& args);

// The usage line, and the whole help without the stand-in's switches.
extern const char* const ToolUsage;
extern const char* const ToolHelp;

}  // namespace kiv
