// Replacing files on Windows.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <system_error>

#include "WholeFile.h"
#include "Win32Text.h"

namespace kiv::files {

namespace {

using win32::Reason;
using win32::Wide;

// A name beside the target that no other writer picks: our process and a count.
std::wstring TempBeside(const std::string& target) {
  static std::atomic<unsigned> count{0};
  return Wide(target) + L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(count++);
}

// Why the name holds something other than a file on disk (a folder; CON, a pipe); nullopt for
// a file or nothing.
std::optional<std::string> Foreign(const std::wstring& name) {
  const DWORD attr = GetFileAttributesW(name.c_str());
  if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY))
    return std::string("is a folder");
  const HANDLE h = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  const bool foreign = GetFileType(h) != FILE_TYPE_DISK;
  CloseHandle(h);
  if (foreign) return std::string("is not a file");
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ReplaceWhole(const std::string& name, std::string_view text) {
  if (name.empty()) return std::string("no file name");
  const std::wstring target = Wide(name);
  if (auto why = Foreign(target)) return why;
  const std::wstring temp = TempBeside(name);
  const HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Reason(GetLastError());
  DWORD error = ERROR_SUCCESS;
  for (std::size_t done = 0; done < text.size() && error == ERROR_SUCCESS;) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 20));
    DWORD wrote = 0;
    if (!WriteFile(h, text.data() + done, chunk, &wrote, nullptr) || wrote == 0)
      error = GetLastError() ? GetLastError() : ERROR_WRITE_FAULT;
    done += wrote;
  }
  // On disk before the rename, or a crash could leave the name on an empty file.
  if (error == ERROR_SUCCESS && !FlushFileBuffers(h)) error = GetLastError();
  CloseHandle(h);
  // MOVEFILE_WRITE_THROUGH returns once the rename is on disk too.
  if (error == ERROR_SUCCESS && !MoveFileExW(temp.c_str(), target.c_str(),
                                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    error = GetLastError();
  if (error == ERROR_SUCCESS) return std::nullopt;
  DeleteFileW(temp.c_str());
  return Reason(error);
}

std::optional<std::string> FolderTakesNewFiles(const std::string& name) {
  const HANDLE h = CreateFileW(TempBeside(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    if (e == ERROR_PATH_NOT_FOUND) {
      const auto slash = name.find_last_of("/\\");
      return "folder " + (slash == std::string::npos ? "." : name.substr(0, slash + 1)) +
             " does not exist";
    }
    return Reason(e);
  }
  CloseHandle(h);
  return std::nullopt;
}

bool TakesWritesInPlace(const std::string& name) {
  return name == "-";
}

std::optional<std::string> WriteInPlace(const std::string& name, std::string_view text) {
  (void)name;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout))
    return std::string("standard output cannot be written");
  return std::nullopt;
}

// A console's Ctrl-C handler runs on a thread of its own while the writer goes on; the writer's
// own failure path removes its file.
void AbandonReplaceNow() {}

}  // namespace kiv::files
