// Preloaded into the programs under test only: a pseudo-terminal has no RTS or DTR, so the
// requests that set them fail with ENOTTY there. This lets exactly those requests succeed and, when
// KIV_MODEM_LOG names a file, notes each one in it. A real serial port never reaches the fallback.

#include <dlfcn.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

using TIoctl = int (*)(int, unsigned long, ...);

void Note(unsigned long request, void* arg) {
  const char* path = std::getenv("KIV_MODEM_LOG");
  if (!path || !arg) return;
  const int bits = *static_cast<int*>(arg);
  if (std::FILE* f = std::fopen(path, "a")) {
    const char* what = request == TIOCMBIS ? "set" : request == TIOCMBIC ? "clear" : "assign";
    std::fprintf(f, "%s%s%s\n", what, bits & TIOCM_RTS ? " rts" : "",
                 bits & TIOCM_DTR ? " dtr" : "");
    std::fclose(f);
  }
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  static const TIoctl real = reinterpret_cast<TIoctl>(dlsym(RTLD_NEXT, "ioctl"));
  const int r = real(fd, request, arg);
  const bool modemLines = request == TIOCMBIS || request == TIOCMBIC || request == TIOCMSET;
  if (r != 0 && modemLines && (errno == ENOTTY || errno == EINVAL)) {
    Note(request, arg);
    errno = 0;
    return 0;
  }
  return r;
}
