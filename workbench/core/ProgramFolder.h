#pragma once

#include <functional>
#include <string>

namespace kiv {

// The settings file's name; its presence beside the executable keeps a copy portable.
inline constexpr const char* SettingsFileName = "Kiv-Tool.ini";

// The folder where the program keeps its files (the settings file, and any other file it keeps),
// for the executable at exePath (UTF-8):
// - the executable's own folder when it already holds the settings file or the program may
//   write there: the portable way, one set of files per copy of the program;
// - otherwise the user's configuration folder (POSIX: $XDG_CONFIG_HOME, else ~/.config; Windows:
//   the roaming application data folder), in a folder named after the executable (its name
//   without an extension). That folder is not created here: the first save makes it.
// When the system names no configuration folder, the executable's folder it is.
std::string ProgramFolder(const std::string& exePath);

// The same rule with the writability test given (tests use it; root may write anywhere).
std::string ProgramFolder(const std::string& exePath,
                          const std::function<bool(const std::string& folder)>& writable);

// ProgramFolder(exePath) joined with SettingsFileName.
std::string SettingsFilePath(const std::string& exePath);

}  // namespace kiv
