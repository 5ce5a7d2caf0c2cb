// Placeholder: the termios backend comes next.
#include "SerialLine.h"

namespace kiv {
std::unique_ptr<TSerialLine> MakeSystemSerialLine() {
  return nullptr;
}
}  // namespace kiv
