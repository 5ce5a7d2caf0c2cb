#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "FileModes.h"

namespace kiv::fleet {

namespace {

std::optional<std::string> WriteNew(const std::string& path, std::string_view text, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0)
    return errno == EEXIST ? std::string("is there already; it is left as it is")
                           : std::string(std::strerror(errno));
  // The mode asked for, whatever the umask.
  if (::fchmod(fd, mode) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return std::string(std::strerror(err));
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return std::string(std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return std::string(std::strerror(err));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> OthersMayChange(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return std::string(
        "others can write it (chmod go-w): a station trusts no key that someone "
        "else could have put there");
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return std::string(
        "it belongs to another user: a station trusts no key that someone else "
        "could have put there");
  return std::nullopt;
}

std::optional<std::string> OthersMayRead(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mode & (S_IRGRP | S_IROTH | S_IWGRP | S_IWOTH))
    return std::string("others can read it (chmod 600): a secret key must be this user's alone");
  return std::nullopt;
}

std::optional<std::string> WritePrivateFile(const std::string& path, std::string_view text) {
  return WriteNew(path, text, 0600);
}

std::optional<std::string> WriteNewFile(const std::string& path, std::string_view text) {
  return WriteNew(path, text, 0644);
}

}  // namespace kiv::fleet
