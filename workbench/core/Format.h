#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv {

// Centivolts in volts with one decimal and a point, halves rounded up: 335 -> "3.4", 334 -> "3.3".
std::string FormatVolts(std::uint16_t centivolts);

// A 16-bit word as the reports write drive and LED words: "0x0102".
std::string HexWord(std::uint16_t word);

// A firmware version byte as "v<div 10>.<mod 10>": 47 -> "v4.7", 255 -> "v25.5".
std::string VersionText(std::uint8_t version);

// A 16-byte character field up to its first zero byte, each byte a Windows-1252 character,
// returned as UTF-8.
std::string Text16(const std::array<std::uint8_t, 16>& field);

// The length (1 to 4) of the well-formed UTF-8 sequence that starts at text[at]; 0 where none
// does: a stray continuation byte, a sequence cut short, an overlong form, a surrogate, a code
// point past U+10FFFF.
std::size_t Utf8Length(std::string_view text, std::size_t at);

// The columns text takes on a terminal or in a fixed-width table: two for a wide character
// (Chinese, Japanese, Korean and the full-width forms), one for any other; a byte that is not part
// of well-formed UTF-8 counts one.
std::size_t DisplayColumns(std::string_view text);

// Text safe to print as part of one terminal line. A programmer names itself in 16 bytes of its
// own choosing, which its serial number and the texts quoting it carry along, and a terminal acts
// on control bytes: it would set its title, clear the screen or begin a line that looks like ours.
// Printable UTF-8 stays as it is; the rest is shown escaped, in ASCII:
//   - C0 controls (line breaks and tabs among them) and DEL as \xNN: ESC as \x1b, LF as \x0a;
//   - a byte that is not part of well-formed UTF-8 as \xNN: a lone 0x9B as \x9b;
//   - a C1 control (U+0080 to U+009F, which some terminals take as ESC sequences) as \u00NN.
// A backslash stays as it is, so Windows paths read as written: the line is for a reader, and
// the exact bytes are in the store and in its CSV and JSON exports.
std::string TerminalText(std::string_view text);

}  // namespace kiv
