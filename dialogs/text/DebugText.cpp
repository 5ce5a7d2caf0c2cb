#include "DebugText.h"

#include <cstdio>

namespace kiv {

namespace {

constexpr int kRowBytes = 16;
constexpr char kHexDigits[] = "0123456789ABCDEF";

std::size_t UsableCount(std::size_t available, int count) {
  if (count < 0) return available;
  return static_cast<std::size_t>(count) < available ? static_cast<std::size_t>(count) : available;
}

// Plain printable ASCII up to '}'; the tilde is left out as well, so rows look the same whatever
// code page shows them.
bool Printable(std::uint8_t b) {
  return b >= 32 && b <= 125;
}

// At least four digits, more only when the offset needs them.
std::string OffsetText(std::size_t offset) {
  std::string digits;
  do {
    digits.insert(digits.begin(), kHexDigits[offset & 0x0F]);
    offset >>= 4;
  } while (offset != 0);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return digits;
}

std::string Row(const std::uint8_t* data, std::size_t n, std::size_t offset) {
  std::string row = OffsetText(offset) + ": ";
  for (int col = 0; col < kRowBytes; ++col) {
    const std::size_t i = offset + static_cast<std::size_t>(col);
    if (i < n) {
      row += ' ';
      row += kHexDigits[data[i] >> 4];
      row += kHexDigits[data[i] & 0x0F];
    } else {
      row += " ..";
    }
  }
  row += "  ";
  for (std::size_t i = offset; i < n && i < offset + kRowBytes; ++i) {
    row += Printable(data[i]) ? static_cast<char>(data[i]) : '.';
  }
  return row;
}

}  // namespace

std::string FormatLineV(const char* fmt, std::va_list args) {
  std::va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, fmt, args);
  std::string text;
  if (length > 0) {
    text.resize(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), fmt, again);
    text.resize(static_cast<std::size_t>(length));
  }
  va_end(again);
  return text;
}

std::string FormatLine(const char* fmt, ...) {
  std::va_list args;
  va_start(args, fmt);
  std::string text = FormatLineV(fmt, args);
  va_end(args);
  return text;
}

std::string DecLine(std::int32_t value) {
  return std::to_string(value);
}

std::string HexLine(std::int32_t value) {
  return FormatLine("%08X", static_cast<unsigned>(static_cast<std::uint32_t>(value)));
}

std::string BoolLine(bool value) {
  return value ? "TRUE" : "FALSE";
}

std::string TextHexLine(const std::string& text, std::int32_t value) {
  return text + ": " + HexLine(value);
}

std::string RuleLine(char c) {
  return std::string(60, c);
}

std::vector<std::string> BuffLines(const std::uint8_t* data, std::size_t available, int count) {
  const std::size_t n = UsableCount(available, count);
  std::vector<std::string> rows;
  rows.reserve((n + kRowBytes - 1) / kRowBytes);
  for (std::size_t offset = 0; offset < n; offset += kRowBytes)
    rows.push_back(Row(data, n, offset));
  return rows;
}

std::vector<std::string> DumpLines(const std::uint8_t* data, std::size_t available, int count) {
  std::vector<std::string> lines{"Anzahl: " + std::to_string(UsableCount(available, count))};
  std::vector<std::string> rows = BuffLines(data, available, count);
  lines.insert(lines.end(), rows.begin(), rows.end());
  return lines;
}

}  // namespace kiv
