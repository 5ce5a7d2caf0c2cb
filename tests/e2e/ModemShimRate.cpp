#include "ModemShimRate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace kiv::shim {

const unsigned ExactRateMark = BOTHER;

bool SetExactRate(int fd, std::uint32_t rate, TIoctl realIoctl) {
  termios2 t{};
  if (realIoctl(fd, TCGETS2, &t) != 0) return false;
  t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  t.c_ospeed = t.c_ispeed = rate;
  return realIoctl(fd, TCSETS2, &t) == 0;
}

}  // namespace kiv::shim
