// Only the kernel's own termios here: <termios.h> would clash with these definitions.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "PosixLineSettings.h"

namespace kiv::posix {

int ApplyLineSettings(int fd, std::uint32_t baud) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return errno;
  // Every byte must reach the link as sent: no parity marking, stripping, CR/LF mapping or
  // XON/XOFF, and nothing the line discipline treats as a signal or an edit key.
  t.c_iflag &= ~(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL |
                 IUCLC | IXON | IXOFF | IXANY | IMAXBEL);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | IEXTEN);
  // HUPCL off: a close must not drop DTR and RTS behind the program's back.
  t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL | CBAUD | CIBAUD);
  // BOTHER hands the number to the driver as it is; the programmer's rates are in no table.
  t.c_cflag |= CS8 | CLOCAL | CREAD | BOTHER | (BOTHER << IBSHIFT);
  t.c_ispeed = baud;
  t.c_ospeed = baud;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (ioctl(fd, TCSETS2, &t) != 0) return errno;
  return 0;
}

static_assert(sizeof(termios2) <= sizeof(TSavedLineSettings::Bytes));

int SaveLineSettings(int fd, TSavedLineSettings& saved) {
  termios2 t{};
  saved.Valid = false;
  if (ioctl(fd, TCGETS2, &t) != 0) return errno;
  std::memcpy(saved.Bytes, &t, sizeof t);
  saved.Valid = true;
  return 0;
}

int RestoreLineSettings(int fd, const TSavedLineSettings& saved) {
  if (!saved.Valid) return 0;
  termios2 t{};
  std::memcpy(&t, saved.Bytes, sizeof t);
  if (ioctl(fd, TCSETS2, &t) != 0) return errno;
  return 0;
}

}  // namespace kiv::posix
