// Report files on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "ReportFile.h"
#include "WholeFile.h"

namespace kiv::cli {

namespace {

std::string Reason(int e) {
  return std::strerror(e);
}

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name beside the target for the folder's test, which no other run picks: hidden, with our
// process and a count.
std::string TempBeside(const std::string& target) {
  static std::atomic<unsigned> count{0};
  return FolderOf(target) + "/." + NameOf(target) + ".tmp-" + std::to_string(::getpid()) + "-" +
         std::to_string(count++);
}

std::optional<std::string> WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Reason(errno);
    if (n == 0) return Reason(EIO);
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// Whether a new file can be made in the folder: tried, since only the attempt tells a
// read-only file system or a full quota from a writable folder, for root as for anyone.
std::optional<std::string> FolderTakesFiles(const std::string& folder, const std::string& target) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return "folder " + folder + " does not exist";
    return Reason(errno);
  }
  if (!S_ISDIR(st.st_mode)) return folder + " is not a folder";
  const std::string probe = TempBeside(target);
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Reason(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return std::nullopt;
}

bool IsStream(const std::string& target) {
  struct stat st {};
  return ::stat(target.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode));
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
  return FolderTakesFiles(FolderOf(Path), Path);
}

std::optional<std::string> TReportFile::RemoveEarlier() const {
  if (Path == "-" || IsStream(Path)) return std::nullopt;
  if (::unlink(Path.c_str()) != 0 && errno != ENOENT) return Reason(errno);
  return std::nullopt;
}

std::optional<std::string> TReportFile::Write(const std::string& text) {
  if (Path == "-") return WriteAll(STDOUT_FILENO, text);
  if (IsStream(Path)) {
    const int fd = ::open(Path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Reason(errno);
    auto failed = WriteAll(fd, text);
    if (::close(fd) != 0 && !failed) failed = Reason(errno);
    return failed;
  }

  return files::ReplaceWhole(Path, text);
}

void TReportFile::AbandonNow() {
  files::AbandonReplaceNow();
}

}  // namespace kiv::cli
