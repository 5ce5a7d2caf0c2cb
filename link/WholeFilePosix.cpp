// Replacing files on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "WholeFile.h"

namespace kiv::files {

namespace {

// The temporary file being written, for AbandonReplaceNow: a plain buffer a signal handler may
// read.
char Pending[PATH_MAX + 64];
std::atomic<bool> PendingSet{false};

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

// A hidden name beside the target that no other writer picks: our process and a count.
std::string TempBeside(const std::string& target) {
  static std::atomic<unsigned> count{0};
  return FolderOf(target) + "/." + NameOf(target) + ".tmp-" + std::to_string(::getpid()) + "-" +
         std::to_string(count++);
}

// The file a name leads to: through a link to its end, so that the rename replaces the file
// and leaves the link. A dangling link is replaced itself.
std::string Resolved(const std::string& name) {
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return name;
  char real[PATH_MAX];
  return ::realpath(name.c_str(), real) ? std::string(real) : name;
}

// Why the name holds something other than a regular file; nullopt for a file or nothing.
std::optional<std::string> Foreign(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  return std::string(S_ISDIR(st.st_mode) ? "is a folder" : "is not a file");
}

std::optional<std::string> WriteAll(int fd, std::string_view text) {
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

}  // namespace

std::optional<std::string> ReplaceWhole(const std::string& name, std::string_view text) {
  if (name.empty()) return std::string("no file name");
  const std::string target = Resolved(name);
  if (auto why = Foreign(target)) return why;
  const std::string temp = TempBeside(target);
  if (temp.size() < sizeof Pending) {
    std::memcpy(Pending, temp.c_str(), temp.size() + 1);
    PendingSet = true;
  }
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    PendingSet = false;
    return Reason(errno);
  }
  // The new file takes over the permissions of the one it replaces.
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0) ::fchmod(fd, old.st_mode & 07777);
  auto failed = WriteAll(fd, text);
  // On disk before the rename, or a crash could leave the name on an empty file.
  if (!failed && ::fsync(fd) != 0) failed = Reason(errno);
  if (::close(fd) != 0 && !failed) failed = Reason(errno);
  // Looked at once more right before the rename, which would otherwise put a file in place of a
  // FIFO, device or folder that appeared meanwhile.
  if (!failed) failed = Foreign(target);
  if (!failed && ::rename(temp.c_str(), target.c_str()) != 0) failed = Reason(errno);
  if (failed) {
    ::unlink(temp.c_str());
    PendingSet = false;
    return failed;
  }
  PendingSet = false;
  // The rename itself is on disk only once the folder is.
  const int dir = ::open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return std::nullopt;
}

std::optional<std::string> FolderTakesNewFiles(const std::string& name) {
  const std::string folder = FolderOf(name);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return "folder " + folder + " does not exist";
    return Reason(errno);
  }
  if (!S_ISDIR(st.st_mode)) return folder + " is not a folder";
  const std::string probe = TempBeside(name);
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Reason(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return std::nullopt;
}

bool TakesWritesInPlace(const std::string& name) {
  if (name == "-") return true;
  struct stat st {};
  return ::stat(name.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode));
}

std::optional<std::string> WriteInPlace(const std::string& name, std::string_view text) {
  if (name == "-") return WriteAll(STDOUT_FILENO, text);
  const int fd = ::open(name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Reason(errno);
  auto failed = WriteAll(fd, text);
  if (::close(fd) != 0 && !failed) failed = Reason(errno);
  return failed;
}

void AbandonReplaceNow() {
  if (PendingSet) ::unlink(Pending);
}

}  // namespace kiv::files
