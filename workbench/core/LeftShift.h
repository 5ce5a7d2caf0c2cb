#pragma once

#include <optional>

namespace kiv {

// Whether the left Shift key, not the right one, is down as the program's thread sees the
// keyboard: the state as of the last input message taken from the queue, not the state of this
// instant. nullopt where the operating system alone cannot tell, without the window system.
std::optional<bool> LeftShiftDownBySystem();

}  // namespace kiv
