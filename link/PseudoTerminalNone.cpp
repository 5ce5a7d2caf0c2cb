// Systems other than Linux: no mark of a pseudo-terminal is relied on here, so every terminal is
// taken for a serial port and a missing modem line or break fails the run as it would there.
#include "PosixSerialLine.h"

namespace kiv::posix {

bool IsPseudoTerminal(int) {
  return false;
}

}  // namespace kiv::posix
