// Preloaded into Wine's process only (scripts/wine-e2e.sh): what a pseudo-terminal lacks and a
// real serial port has, for a Windows program's serial calls as Wine carries them out. Our own
// POSIX line needs none of it. A real serial port never reaches the fallbacks here.
//
// - Modem lines: a pseudo-terminal has no RTS or DTR, so the requests that set or read them fail
//   with ENOTTY there. This lets exactly those requests succeed, keeps the lines' state for
//   reading back (Wine reads them before it changes one) and, when KIV_MODEM_LOG names a file,
//   notes each change in it.
// - Custom rates the old way: a program that sets a rate outside termios's list through the
//   serial driver's base clock and divisor (TIOCSSERIAL with ASYNC_SPD_CUST, then 38400 baud, as
//   Wine does for a Windows program's SetCommState) finds no base clock on a pseudo-terminal.
//   Here it gets one, and the 38400 baud that follows becomes the rate it meant, set as an exact
//   rate so that the stand-in at the other end reads it; reading the settings back shows 38400,
//   as a UART's driver does while a divisor is in force.

#include <dlfcn.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "ComIo.h"
#include "ModemShimRate.h"

namespace {

using TIoctl = int (*)(int, unsigned long, ...);
using TGetAttr = int (*)(int, ::termios*);
using TSetAttr = int (*)(int, int, const ::termios*);

TIoctl RealIoctl() {
  static const TIoctl real = reinterpret_cast<TIoctl>(dlsym(RTLD_NEXT, "ioctl"));
  return real;
}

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

// A base clock large enough that the divisor for each rate differs; the rates the link uses are
// the only ones a divisor is turned back into, so each comes out exact.
constexpr int BaseClock = 2000000000;
constexpr std::uint32_t KnownRates[] = {kiv::Baud::TestFirmware, kiv::Baud::BootLoader};

// Each port has its own, as each UART has its own driver: lanes open their ports at the same
// moment, and one port's divisor must never be taken for another's 38400 baud.
std::mutex Lock;
std::map<int, int> ModemLines;              // what a read of a port's lines gives: the last set
std::map<int, std::uint32_t> PendingRates;  // the rate of a divisor in force, by port

std::uint32_t RateOfDivisor(int divisor) {
  for (const std::uint32_t rate : KnownRates)
    if (BaseClock / static_cast<int>(rate) == divisor) return rate;
  return static_cast<std::uint32_t>(BaseClock / divisor);
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  const int r = RealIoctl()(fd, request, arg);
  if (r == 0 || (errno != ENOTTY && errno != EINVAL)) return r;
  if ((request == TIOCMBIS || request == TIOCMBIC || request == TIOCMSET) && arg) {
    Note(request, arg);
    const int bits = *static_cast<int*>(arg);
    const std::lock_guard<std::mutex> hold(Lock);
    int& lines = ModemLines[fd];
    lines = request == TIOCMBIS ? lines | bits : request == TIOCMBIC ? lines & ~bits : bits;
    errno = 0;
    return 0;
  }
  if (request == TIOCMGET && arg) {
    const std::lock_guard<std::mutex> hold(Lock);
    const auto it = ModemLines.find(fd);
    *static_cast<int*>(arg) = it == ModemLines.end() ? 0 : it->second;
    errno = 0;
    return 0;
  }
  if (request == TIOCGSERIAL && arg) {
    serial_struct s{};
    s.type = PORT_16550A;
    s.baud_base = BaseClock;
    *static_cast<serial_struct*>(arg) = s;
    errno = 0;
    return 0;
  }
  if (request == TIOCSSERIAL && arg) {
    const auto* s = static_cast<const serial_struct*>(arg);
    const std::lock_guard<std::mutex> hold(Lock);
    const bool custom = (s->flags & ASYNC_SPD_MASK) == ASYNC_SPD_CUST && s->custom_divisor > 0;
    if (custom)
      PendingRates[fd] = RateOfDivisor(s->custom_divisor);
    else
      PendingRates.erase(fd);
    errno = 0;
    return 0;
  }
  return r;
}

extern "C" int tcsetattr(int fd, int action, const ::termios* t) noexcept {
  static const TSetAttr real = reinterpret_cast<TSetAttr>(dlsym(RTLD_NEXT, "tcsetattr"));
  const int r = real(fd, action, t);
  if (r != 0) return r;
  const std::lock_guard<std::mutex> hold(Lock);
  const auto pending = PendingRates.find(fd);
  if (pending != PendingRates.end() && cfgetospeed(t) == B38400 &&
      !kiv::shim::SetExactRate(fd, pending->second, RealIoctl()))
    return -1;
  return 0;
}

extern "C" int tcgetattr(int fd, ::termios* t) noexcept {
  static const TGetAttr real = reinterpret_cast<TGetAttr>(dlsym(RTLD_NEXT, "tcgetattr"));
  const int r = real(fd, t);
  if (r != 0) return r;
  // Our own programs set their rates with the kernel's newer requests and never read them here.
  if (cfgetospeed(t) == kiv::shim::ExactRateMark) {
    cfsetospeed(t, B38400);
    cfsetispeed(t, B38400);
  }
  return 0;
}
