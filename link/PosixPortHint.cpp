// The causes of port failures on POSIX systems, where the error numbers are errno values.
#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>

#include "PortHint.h"
#include "PosixSerialLine.h"
#include "SerialLine.h"

namespace kiv {

namespace {

bool OpeningStep(const TPortFailure& f) {
  return f.Step == ComText::Open || f.Step == ComText::Lock;
}

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

std::string OwningGroup(const std::string& port) {
  struct stat st {};
  if (::stat(port.c_str(), &st) != 0) return {};
  const group* g = ::getgrgid(st.st_gid);
  return g && g->gr_name ? std::string(g->gr_name) : std::string();
}

// The first other process with the port open, as far as /proc lets us see: a user sees the
// descriptors of their own processes only, which are the ones they can do something about.
std::string Holder(const std::string& port) {
  const std::string target = RealPath(port);
  DIR* proc = ::opendir("/proc");
  if (!proc) return {};
  std::string found;
  const std::string self = std::to_string(::getpid());
  while (const dirent* e = ::readdir(proc)) {
    const std::string pid = e->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    const std::string fds = "/proc/" + pid + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (!dir) continue;
    while (const dirent* fd = ::readdir(dir)) {
      char link[PATH_MAX];
      const std::string path = fds + "/" + fd->d_name;
      const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
      if (n <= 0 || std::string(link, static_cast<std::size_t>(n)) != target) continue;
      std::string name;
      std::getline(std::ifstream("/proc/" + pid + "/comm"), name);
      found = "process " + pid + (name.empty() ? "" : " (" + name + ")");
      break;
    }
    ::closedir(dir);
    if (!found.empty()) break;
  }
  ::closedir(proc);
  return found;
}

}  // namespace

std::optional<std::string> PortFailureHint(const std::string& port, const TPortFailure& failure) {
  if (port.empty()) return std::nullopt;
  const bool opening = OpeningStep(failure);
  const std::string name = port + ": ";
  switch (failure.OsError) {
    case ENOENT:
      if (opening) return name + "no such port";
      break;
    case EACCES: {
      const std::string group = OwningGroup(port);
      return name + "permission denied; on Linux add your user to the group that owns the port" +
             (group.empty() ? "" : " (" + group + " here)") + " and log in again";
    }
    case EBUSY: {
      if (posix::IsOwnTerminal(port))
        return name + "is the terminal this program runs in, not a programmer's port";
      const std::string holder = Holder(port);
      return name + "in use by " + (holder.empty() ? "another program" : holder);
    }
    case ENOTTY:
      if (opening) return name + "is not a serial port";
      break;
    case EIO:
      // At the opening: a node without hardware behind it. Later: the line hung up under us.
      return name + (opening ? "no device answers behind it" : "disappeared (unplugged?)");
    case ENXIO:
    case ENODEV:
      return name + "disappeared (unplugged?)";
    default:
      break;
  }
  return std::nullopt;
}

bool WindowShowsPortHint(const TPortFailure& failure) {
  return OpeningStep(failure) && (failure.OsError == EACCES || failure.OsError == EBUSY);
}

}  // namespace kiv
