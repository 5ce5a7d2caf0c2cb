// Systems other than Linux: their speed_t is the rate itself, so cfsetspeed takes any number.
#include <termios.h>

#include <cerrno>

#include "PosixLineSettings.h"

namespace kiv::posix {

int ApplyLineSettings(int fd, std::uint32_t baud) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return errno;
  cfmakeraw(&t);
  t.c_iflag &= ~(IGNPAR | INPCK | IXON | IXOFF | IXANY);
  t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (cfsetspeed(&t, static_cast<speed_t>(baud)) != 0) return errno;
  if (tcsetattr(fd, TCSANOW, &t) != 0) return errno;
  return 0;
}

}  // namespace kiv::posix
