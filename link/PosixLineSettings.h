#pragma once

#include <cstdint>

namespace kiv::posix {

// Puts the open terminal fd into the link's character format: raw 8N1, no flow control of any
// kind, reads that never wait in the driver (VMIN 0, VTIME 0), no hang-up on close, at baud.
// Returns 0, or the errno of the call that failed.
//
// Kept apart from the rest of the line: Linux needs termios2 for rates outside the standard list,
// and its kernel header cannot share a translation unit with <termios.h>.
int ApplyLineSettings(int fd, std::uint32_t baud);

// A port's terminal settings as they were before the link changed them, kept whole (rates that
// are in no table included) so that closing gives them back exactly. Opaque here for the same
// reason as above.
struct TSavedLineSettings {
  alignas(16) unsigned char Bytes[160];
  bool Valid = false;
};

// Both return 0, or the errno of the call that failed.
int SaveLineSettings(int fd, TSavedLineSettings& saved);
int RestoreLineSettings(int fd, const TSavedLineSettings& saved);

}  // namespace kiv::posix
