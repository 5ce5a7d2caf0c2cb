#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The checks follow the C99 printf that the library provides, also on Windows.
#if defined(__GNUC__) && defined(__MINGW32__)
#define KIV_PRINTF(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#elif defined(__GNUC__)
#define KIV_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define KIV_PRINTF(fmt, args)
#endif

// The texts of the debug log's lines, without a window, so the command line and the tests
// produce exactly what the log window shows.
namespace kiv {

// printf-style formatting of one line ("v%1d.%1d" and the like).
std::string FormatLine(const char* fmt, ...) KIV_PRINTF(1, 2);
std::string FormatLineV(const char* fmt, std::va_list args) KIV_PRINTF(1, 0);

// Signed decimal.
std::string DecLine(std::int32_t value);
// Eight upper-case hex digits; a negative value as its 32-bit two's complement.
std::string HexLine(std::int32_t value);
// "TRUE" or "FALSE".
std::string BoolLine(bool value);
// text + ": " + eight hex digits.
std::string TextHexLine(const std::string& text, std::int32_t value);
// A rule of 60 equal characters.
std::string RuleLine(char c);

// The header "Anzahl: <n>" and the dump rows of the first count bytes. A count of -1 dumps all
// available bytes. The callers' counts come from received data, so a count beyond what is
// available (or any other negative one) is cut to the available bytes rather than trusted, and the
// header then shows how many bytes the rows really hold.
std::vector<std::string> DumpLines(const std::uint8_t* data, std::size_t available, int count);
// The same rows without the header, with the same safety.
std::vector<std::string> BuffLines(const std::uint8_t* data, std::size_t available, int count);

}  // namespace kiv
