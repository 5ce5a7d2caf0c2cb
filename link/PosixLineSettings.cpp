// Systems other than Linux: their speed_t is the rate itself, so cfsetspeed takes any number.
#include <termios.h>

#include <cerrno>
#include <cstring>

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

static_assert(sizeof(termios) <= sizeof(TSavedLineSettings::Bytes));

int SaveLineSettings(int fd, TSavedLineSettings& saved) {
  termios t{};
  saved.Valid = false;
  if (tcgetattr(fd, &t) != 0) return errno;
  std::memcpy(saved.Bytes, &t, sizeof t);
  saved.Valid = true;
  return 0;
}

int RestoreLineSettings(int fd, const TSavedLineSettings& saved) {
  if (!saved.Valid) return 0;
  termios t{};
  std::memcpy(&t, saved.Bytes, sizeof t);
  if (tcsetattr(fd, TCSANOW, &t) != 0) return errno;
  return 0;
}

}  // namespace kiv::posix
