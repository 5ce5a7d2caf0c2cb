#pragma once

#include <cstddef>
#include <string>

// The settings file's traffic with the file system, one file per platform. Only a regular file
// is a settings file: a FIFO could block the start for ever, a device could be anything, and
// neither is ever written through.
namespace kiv::settingsfile {

// How the lines of a file this program creates end.
extern const char* const DefaultEol;

// Far above any real settings file (a few hundred bytes, a few kilobytes with other programs'
// sections); a larger file is not ours, and reading stops there.
inline constexpr std::size_t MaxBytes = std::size_t{8} << 20;

enum class TFound {
  Missing,  // nothing there (or nothing we may read): start from an empty copy
  Regular,  // a regular file of at most MaxBytes, read
  Foreign,  // something else under that name: treated as missing, and left alone
};

// Reads the file named (UTF-8) without ever waiting on it; text is filled when Regular.
TFound Read(const std::string& name, std::string& text);

// Whether the file carries the read-only mark.
bool IsReadOnly(const std::string& name);

// Replaces the file by text in one step (a new file in the same folder, flushed to disk, then
// renamed over the old one), so a crash leaves either the old or the new file. Refuses when
// the name holds anything but a regular file.
bool Replace(const std::string& name, const std::string& text);

}  // namespace kiv::settingsfile
