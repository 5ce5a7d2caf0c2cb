#pragma once

namespace kiv::gui {

// Whether the left Shift key, not the right one, is held down at this moment.
bool LeftShiftHeld();

}  // namespace kiv::gui
