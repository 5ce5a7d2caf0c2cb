#pragma once

#include <cstdint>

// The kernel's own terminal settings with a rate of any size, apart from the shim's main file:
// their header cannot live beside the C library's termios.h.
namespace kiv::shim {

using TIoctl = int (*)(int, unsigned long, ...);

// The speed code that the C library's settings show while an exact rate is in force.
extern const unsigned ExactRateMark;

// Sets rate as an exact rate in both directions through realIoctl; false when the terminal
// refuses.
bool SetExactRate(int fd, std::uint32_t rate, TIoctl realIoctl);

}  // namespace kiv::shim
