/*
 * Holds the usage texts and reads the arguments in one pass, gathering the request, the simulator
 * switches and the first error, and settles the action only at the end.
 */
#include "ToolOptions.h"

namespace kiv {

const char* const ToolUsage = "usage: Kiv_Tool_ [--simulate[=SWITCH,...]] [--help] [--version]\n";

const char* const ToolHelp =
    "usage: Kiv_Tool_ [--simulate[=SWITCH,...]] [--help] [--version]\n"
    "  The KIV-PROG workbench: tests programmers and brings their firmware up to date.\n"
    "  --simulate[=...]  offers one more port, \"Simulator\", answered by a built-in programmer\n"
    "                    stand-in configured by the switches below; it is selected at the start\n"
    "                    when the stored port is not present\n"
    "  --help            this text\n"
    "  --version         the program's version\n"
    "  Qt's own options (such as -platform offscreen) are understood as well.\n";

TToolOptions ParseToolOptions(const std::vector<std::string>& args) {
  TToolOptions o;
  std::optional<TToolOptions::TAction> asked;
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") {
      if (!asked) asked = TToolOptions::Help;
    } else if (a == "--version") {
      if (!asked) asked = TToolOptions::Version;
    } else if (a == "--simulate" || a.rfind("--simulate=", 0) == 0) {
      if (o.Simulate && o.Error.empty()) o.Error = "--simulate given twice";
      // The bare option is 10 characters long, so the switches start at index 11, past the equals
      // sign: --simulate=a,b gives a,b, while --simulate and --simulate= both give an empty
      // string.
      o.Simulate = a.size() > 10 ? a.substr(11) : std::string();
    } else if (a.size() > 1 && a[0] == '-' && o.Error.empty()) {
      // Only the first error is kept; a lone dash and words without a dash are passed over.
      o.Error = "unknown option " + a;
    }
  }
  // Help or version wins over an error wherever it stands: --bad --help ends as Help.
  if (asked)
    o.Action = *asked;
  else if (!o.Error.empty())
    o.Action = TToolOptions::UsageError;
  return o;
}

}  // namespace kiv
