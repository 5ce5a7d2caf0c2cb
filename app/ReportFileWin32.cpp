// Report files on Windows.
#include <windows.h>

#include <cstdio>
#include <system_error>

#include "ReportFile.h"
#include "WholeFile.h"

namespace kiv::cli {

namespace {

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

std::string Reason(DWORD e) {
  return std::system_category().message(static_cast<int>(e));
}

std::string FolderOf(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

std::string TempBeside(const std::string& target) {
  return target + ".tmp-" + std::to_string(GetCurrentProcessId());
}

}  // namespace

TReportFile::TReportFile(std::string target) : Path(std::move(target)) {}

TReportFile::~TReportFile() = default;

std::optional<std::string> TReportFile::Check() const {
  if (Path == "-") return std::nullopt;
  if (Path.empty()) return std::string("no file name");
  const DWORD attr = GetFileAttributesW(Wide(Path).c_str());
  if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY))
    return std::string("is a folder");
  const std::string probe = TempBeside(Path);
  const HANDLE h = CreateFileW(Wide(probe).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    if (e == ERROR_PATH_NOT_FOUND) return "folder " + FolderOf(Path) + " does not exist";
    return Reason(e);
  }
  CloseHandle(h);
  return std::nullopt;
}

std::optional<std::string> TReportFile::RemoveEarlier() const {
  if (Path == "-") return std::nullopt;
  if (!DeleteFileW(Wide(Path).c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
    return Reason(GetLastError());
  return std::nullopt;
}

std::optional<std::string> TReportFile::Write(const std::string& text) {
  if (Path == "-") {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout))
      return std::string("standard output cannot be written");
    return std::nullopt;
  }
  return files::ReplaceWhole(Path, text);
}

void TReportFile::AbandonNow() {
  files::AbandonReplaceNow();
}

}  // namespace kiv::cli
