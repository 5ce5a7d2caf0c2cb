#include "LeftShift.h"

namespace kiv {

// The keyboard belongs to the window system here; the window asks it.
std::optional<bool> LeftShiftDownBySystem() {
  return std::nullopt;
}

}  // namespace kiv
