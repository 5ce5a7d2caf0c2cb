// Report files on POSIX systems.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ReportFile.h"
#include "WholeFile.h"

namespace kiv::cli {

namespace {

std::string Reason(int e) {
  return std::strerror(e);
}

}  // namespace

TReportFile::TReportFile(std::string target) : Path(std::move(target)) {}

TReportFile::~TReportFile() = default;

std::optional<std::string> TReportFile::Check() const {
  if (Path == "-") return std::nullopt;
  if (Path.empty()) return std::string("no file name");
  struct stat st {};
  if (::stat(Path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::string("is a folder");
    // A device or a FIFO takes writes in place (/dev/stdout, a pipe to a logger); nothing in
    // it could be mistaken for a file left by an earlier run.
    if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
      if (::access(Path.c_str(), W_OK) != 0) return Reason(errno);
      return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) return std::string("is not a file");
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return Reason(errno);
  }
  return files::FolderTakesNewFiles(Path);
}

std::optional<std::string> TReportFile::RemoveEarlier() const {
  if (files::TakesWritesInPlace(Path)) return std::nullopt;
  if (::unlink(Path.c_str()) != 0 && errno != ENOENT) return Reason(errno);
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
