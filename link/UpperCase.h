#pragma once

namespace kiv {

// The platform's upper-case form of one 16-bit character; a character without one, or one whose
// upper case is longer than one character (ß), stays as it is.
char16_t UpperCase(char16_t c);

}  // namespace kiv
