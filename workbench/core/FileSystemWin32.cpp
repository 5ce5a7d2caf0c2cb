#include <io.h>
#include <shlobj.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "FileSystem.h"
#include "Win32Text.h"

namespace kiv::files {

const std::string_view DefaultEol = "\r\n";

namespace {

using win32::Utf8;
using win32::Wide;

std::string FolderOf(const std::string& name) {
  const auto sep = name.find_last_of("\\/");
  if (sep == std::string::npos) return ".";
  // "C:\x" keeps its root: "C:\".
  if (sep == 2 && name[1] == ':') return name.substr(0, 3);
  return sep == 0 ? name.substr(0, 1) : name.substr(0, sep);
}

bool IsFolder(const std::string& name) {
  const DWORD attr = GetFileAttributesW(Wide(name).c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing name would pass
  // for a folder.
  return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

TFound Read(const std::string& name, std::string& text) {
  text.clear();
  const HANDLE h = CreateFileW(Wide(name).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return TFound::Missing;
  LARGE_INTEGER size{};
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &size) ||
      static_cast<unsigned long long>(size.QuadPart) > MaxBytes) {
    CloseHandle(h);
    return TFound::Foreign;
  }
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) {
    text.append(buf, got);
    // Others may write while we read, so the file can outgrow the size checked above.
    if (text.size() > MaxBytes) {
      CloseHandle(h);
      text.clear();
      return TFound::Foreign;
    }
  }
  CloseHandle(h);
  return TFound::Regular;
}

std::string ReadWhole(const std::string& name) {
  std::string text;
  Read(name, text);
  return text;
}

bool IsReadOnly(const std::string& name) {
  const DWORD attr = GetFileAttributesW(Wide(name).c_str());
  return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_READONLY) != 0;
}

// Parents come first: for "C:\a\b\f.ini" on an empty drive the recursion makes "C:\a", then
// "C:\a\b". A root is its own folder, so folder == name ends the recursion when the drive is
// absent.
bool MakeFolderOf(const std::string& name) {
  const std::string folder = FolderOf(name);
  if (IsFolder(folder)) return true;
  if (folder == name || !MakeFolderOf(folder)) return false;
  return CreateDirectoryW(Wide(folder).c_str(), nullptr) != 0 ||
         GetLastError() == ERROR_ALREADY_EXISTS;
}

// The folder's access list decides, and only an attempt reads it right: a file created and gone
// again at once.
bool FolderWritable(const std::string& folder) {
  const std::wstring probe =
      Wide(folder) + L"\\~kiv-write-test-" + std::to_wstring(GetCurrentProcessId()) + L".tmp";
  // CREATE_NEW fails rather than touch an existing file, and the process id in the name keeps two
  // running copies from colliding.
  const HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

std::string ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    // A buffer that is too small gives a cut-off path and n equal to its size, so only a smaller n
    // means the path is whole. The buffer grows from 260 to 520 characters and so on.
    if (n < path.size()) return Utf8(path.substr(0, n));
    path.resize(path.size() * 2);
  }
}

std::optional<std::string> UserConfigFolder() {
  PWSTR path = nullptr;
  std::optional<std::string> folder;
  if (SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path) == S_OK) folder = Utf8(path);
  CoTaskMemFree(path);
  return folder;
}

}  // namespace kiv::files
