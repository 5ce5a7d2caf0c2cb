// Report files on Windows.
#include <windows.h>

#include <system_error>

#include "ReportFile.h"
#include "WholeFile.h"
#include "Win32Text.h"

namespace kiv::cli {

using win32::Reason;
using win32::Wide;

TReportFile::TReportFile(std::string target) : Path(std::move(target)) {}

TReportFile::~TReportFile() = default;

std::optional<std::string> TReportFile::Check() const {
  if (Path == "-") return std::nullopt;
  if (Path.empty()) return std::string("no file name");
  const DWORD attr = GetFileAttributesW(Wide(Path).c_str());
  if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY))
    return std::string("is a folder");
  return files::FolderTakesNewFiles(Path);
}

std::optional<std::string> TReportFile::RemoveEarlier() const {
  if (Path == "-") return std::nullopt;
  if (!DeleteFileW(Wide(Path).c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
    return Reason(GetLastError());
  return std::nullopt;
}

std::optional<std::string> TReportFile::Write(const std::string& text) {
  if (files::TakesWritesInPlace(Path)) return files::WriteInPlace(Path, text);
  return files::ReplaceWhole(Path, text);
}

void TReportFile::AbandonNow() {
  files::AbandonReplaceNow();
}

}  // namespace kiv::cli
