#include <windows.h>

#include "LeftShift.h"

namespace kiv {

std::optional<bool> LeftShiftDownBySystem() {
  // The thread's own key state, in step with the click that started the run; the asynchronous
  // state would also see a key pressed after the click.
  return (GetKeyState(VK_LSHIFT) & 0x8000) != 0;
}

}  // namespace kiv
