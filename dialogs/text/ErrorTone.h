#pragma once

namespace kiv {

// Sounds the system's critical-stop tone. False where the operating system has no such sound of
// its own; the window system's bell then serves.
bool SoundErrorTone();

}  // namespace kiv
