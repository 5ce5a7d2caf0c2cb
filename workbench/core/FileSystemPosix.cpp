#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "FileSystem.h"

namespace kiv::files {

const std::string_view DefaultEol = "\n";

namespace {

std::string FolderOf(const std::string& name) {
  const auto slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : name.substr(0, slash);
}

}  // namespace

TFound Read(const std::string& name, std::string& text) {
  text.clear();
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return TFound::Missing;
  // Looked at before it is opened: opening a device can have effects of its own.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > MaxBytes)
    return TFound::Foreign;
  // Non-blocking all the same, and checked again on the descriptor: the name may have been
  // swapped for a FIFO in between.
  const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return TFound::Missing;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return TFound::Foreign;
  }
  // One byte beyond the cap tells a file that grew meanwhile.
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > MaxBytes) {
      ::close(fd);
      text.clear();
      return TFound::Foreign;
    }
  }
  ::close(fd);
  return TFound::Regular;
}

std::string ReadWhole(const std::string& name) {
  std::string text;
  Read(name, text);
  return text;
}

// Checked on the mode bits, not with access(), which says yes to root whatever the bits are.
bool IsReadOnly(const std::string& name) {
  struct stat st {};
  return ::stat(name.c_str(), &st) == 0 && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

bool MakeFolderOf(const std::string& name) {
  const std::string folder = FolderOf(name);
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (!MakeFolderOf(folder)) return false;
  // Private, as the configuration folders of the desktop's base directory rules are.
  return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

bool FolderWritable(const std::string& folder) {
  // Where packages put programs, a program's own files never go, whoever runs it: root may
  // write there, but it is the system's, and a purge would leave them behind.
  char real[PATH_MAX];
  const std::string place = ::realpath(folder.c_str(), real) ? std::string(real) : folder;
  for (const char* system : {"/usr/bin", "/usr/sbin", "/bin", "/sbin", "/usr/local/bin",
                             "/usr/local/sbin", "/usr/games", "/usr/lib", "/usr/libexec"})
    if (place == system || place.rfind(std::string(system) + "/", 0) == 0) return false;
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return false;
  // access() says yes to root whatever the mode: a folder nobody may write to (0555) is read-only
  // for root too.
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
}

std::string ExecutablePath() {
  // Linux names it here; elsewhere the caller falls back to the working folder.
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 && static_cast<std::size_t>(n) < sizeof buf
             ? std::string(buf, static_cast<std::size_t>(n))
             : std::string();
}

std::optional<std::string> UserConfigFolder() {
  // A relative setting is ignored, as the base directory rules ask.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    const passwd* pw = ::getpwuid(::getuid());
    home = pw ? pw->pw_dir : nullptr;
  }
  if (!home || !*home) return std::nullopt;
  std::string folder = home;
  if (folder.back() != '/') folder += '/';
  return folder + ".config";
}

}  // namespace kiv::files
