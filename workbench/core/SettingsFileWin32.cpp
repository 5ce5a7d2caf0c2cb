// The settings file on Windows.
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "SettingsFileIo.h"

namespace kiv::settingsfile {

const char* const DefaultEol = "\r\n";

namespace {

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

// A name such as CON or a pipe is no file on disk.
bool IsForeign(const std::string& name) {
  const HANDLE h = CreateFileW(Wide(name).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool foreign = GetFileType(h) != FILE_TYPE_DISK;
  CloseHandle(h);
  return foreign;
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
    if (text.size() > MaxBytes) {
      CloseHandle(h);
      text.clear();
      return TFound::Foreign;
    }
  }
  CloseHandle(h);
  return TFound::Regular;
}

bool IsReadOnly(const std::string& name) {
  const DWORD attr = GetFileAttributesW(Wide(name).c_str());
  return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_READONLY) != 0;
}

bool Replace(const std::string& name, const std::string& text) {
  if (IsForeign(name)) return false;
  const std::string temp = name + ".new";
  std::FILE* f = _wfopen(Wide(temp).c_str(), L"wb");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0 &&
            _commit(_fileno(f)) == 0;
  ok = std::fclose(f) == 0 && ok;
  ok = ok && MoveFileExW(Wide(temp).c_str(), Wide(name).c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  if (!ok) DeleteFileW(Wide(temp).c_str());
  return ok;
}

}  // namespace kiv::settingsfile
