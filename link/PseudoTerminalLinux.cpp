// Linux: a pseudo-terminal is told by the device number of the open descriptor.
//
// The kernel reserves fixed major numbers for pseudo-terminal slaves and gives them to nothing
// else: 136 to 143 for the /dev/pts terminals of posix_openpt, 3 for the old BSD ones. The number
// belongs to the driver, so it holds whatever the terminal is called - a station's symbolic link,
// a node made with mknod, a container's own /dev/pts - and it is read from the descriptor already
// open, so the answer is about the port in hand, not about whatever the name leads to now. The
// name itself ("/dev/pts/N") says nothing certain, and the kernel's driver table in /proc/tty
// needs /proc mounted and only restates these numbers.
#include <linux/major.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "PosixSerialLine.h"

namespace kiv::posix {

bool IsPseudoTerminal(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned m = major(st.st_rdev);
  return (m >= UNIX98_PTY_SLAVE_MAJOR && m < UNIX98_PTY_SLAVE_MAJOR + UNIX98_PTY_MAJOR_COUNT) ||
         m == PTY_SLAVE_MAJOR;
}

}  // namespace kiv::posix
