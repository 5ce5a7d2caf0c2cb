#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "WholeFile.h"  // ReplaceWhole

// What the program's own files need from the operating system, one file per platform. Names are
// UTF-8 throughout.
namespace kiv::files {

// How a line of a new text file ends on this platform.
extern const std::string_view DefaultEol;

// Far above any real settings file (a few hundred bytes, a few kilobytes with other programs'
// sections); a larger file is not ours, and reading stops there.
inline constexpr std::size_t MaxBytes = std::size_t{8} << 20;

enum class TFound {
  Missing,  // nothing there (or nothing we may read): start from an empty copy
  Regular,  // a regular file of at most MaxBytes, read
  Foreign,  // something else under that name (a FIFO, a device, a huge file): left alone
};

// Reads the file without ever waiting on it: only a regular file is read, since a FIFO could
// block the start for ever and a device could be anything. text is filled when Regular.
TFound Read(const std::string& name, std::string& text);

// The whole file when Read finds a regular one; empty otherwise.
std::string ReadWhole(const std::string& name);

// Whether the file carries the platform's read-only mark (on POSIX: no write permission at all).
bool IsReadOnly(const std::string& name);

// Creates the folder that holds name, and its parents, when missing. False when that fails.
bool MakeFolderOf(const std::string& name);

// Whether this program may keep files of its own in the folder: it may create files there by the
// folder's mode (for root too, whom access() lets write anywhere), and it is no folder the system
// installs programs into.
bool FolderWritable(const std::string& folder);

// The path of the running program's executable (UTF-8); empty when the system does not say.
std::string ExecutablePath();

// The user's folder for the configuration of programs (POSIX: $XDG_CONFIG_HOME, else ~/.config;
// Windows: the roaming application data folder). nullopt when the system names none.
std::optional<std::string> UserConfigFolder();

}  // namespace kiv::files
