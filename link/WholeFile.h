#pragma once

#include <optional>
#include <string>
#include <string_view>

// The one way this program replaces a file of its own (the settings, a report, an image written
// out): the operating system's side in one file per platform. Names are UTF-8.
namespace kiv::files {

// Replaces the file by text in one step (not named ReplaceFile: windows.h makes that a macro): a
// new file beside it, flushed to disk, then renamed over the old one, so a crash or a reader
// finds either the old file or the new one whole, never a part. The new file takes over the old
// one's permissions. On POSIX a link is followed and the file it leads to replaced, so the link
// stays.
// Anything under the name but a regular file (a folder, a device, a FIFO) is refused and left
// as it is. nullopt when the file is replaced, else the reason in words.
std::optional<std::string> ReplaceWhole(const std::string& name, std::string_view text);

// Whether a new file can be made beside name: its folder exists and takes new files. Tried,
// since only the attempt tells a read-only file system or a full quota from a writable folder,
// for root as for anyone. nullopt when it can, else the reason in words.
std::optional<std::string> FolderTakesNewFiles(const std::string& name);

// Whether writes to name go in place rather than into a new file: "-" (standard output) and, on
// POSIX, a device or a FIFO (/dev/stdout, a pipe to a logger).
bool TakesWritesInPlace(const std::string& name);

// Writes text in place to such a name; nullopt when it is written, else the reason in words.
std::optional<std::string> WriteInPlace(const std::string& name, std::string_view text);

// In a signal handler's last moment: removes the temporary file a ReplaceWhole is writing, if
// any, so an interrupted replace leaves only the old file behind.
void AbandonReplaceNow();

}  // namespace kiv::files
