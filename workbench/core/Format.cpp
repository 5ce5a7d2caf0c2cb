#include "Format.h"

#include <cstdio>

namespace kiv {

std::string FormatVolts(std::uint16_t centivolts) {
  // Integer arithmetic: binary floating point would round 3.35 down.
  const unsigned tenths = (static_cast<unsigned>(centivolts) + 5) / 10;
  char buf[16];
  // The largest input, 65535, gives 6554 tenths and prints as "655.4", well within the buffer.
  std::snprintf(buf, sizeof buf, "%u.%u", tenths / 10, tenths % 10);
  return buf;
}

std::string VersionText(std::uint8_t version) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "v%d.%d", version / 10, version % 10);
  return buf;
}

namespace {

// The upper half of Windows-1252 that differs from Latin-1; 0 marks an unassigned code.
constexpr char16_t Cp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Writes at most three bytes, so cp must not exceed U+FFFF, which holds for Text16. For example,
// 0x20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string Text16(const std::array<std::uint8_t, 16>& field) {
  std::string out;
  for (std::uint8_t b : field) {
    if (b == 0) break;
    char32_t cp = b;
    // Only 0x80 to 0x9F need the table; elsewhere the byte is the code point. An unassigned code
    // keeps its own value, so 0x81 becomes U+0081.
    if (b >= 0x80 && b < 0xA0) cp = Cp1252High[b - 0x80] ? Cp1252High[b - 0x80] : b;
    AppendUtf8(out, cp);
  }
  return out;
}

// The caller must pass an at below text.size(), as the first byte is read unchecked. C0 and C1 are
// refused as lead bytes because they could only start overlong forms.
std::size_t Utf8Length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = byte(at);
  std::size_t more = 0;
  if (c < 0x80)
    return 1;
  else if (c >= 0xC2 && c <= 0xDF)
    more = 1;
  else if (c >= 0xE0 && c <= 0xEF)
    more = 2;
  else if (c >= 0xF0 && c <= 0xF4)
    more = 3;
  else
    return 0;
  // Keeps the reads below inside the text: a lead byte E2 needs two more bytes, so at least three
  // must remain.
  if (text.size() - at <= more) return 0;
  for (std::size_t k = 1; k <= more; ++k)
    if ((byte(at + k) & 0xC0) != 0x80) return 0;
  // Overlong forms, surrogates and code points past U+10FFFF: the second byte tells.
  const unsigned char c1 = byte(at + 1);
  if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) || (c == 0xF0 && c1 < 0x90) ||
      (c == 0xF4 && c1 >= 0x90))
    return 0;
  return more + 1;
}

std::size_t DisplayColumns(std::string_view text) {
  std::size_t columns = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = Utf8Length(text, i);
    if (n <= 1) {
      ++columns;
      ++i;
      continue;
    }
    char32_t cp = static_cast<unsigned char>(text[i]) & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += n;
    // Hangul Jamo, the CJK blocks with their punctuation, Hangul syllables, compatibility
    // ideographs, vertical and full-width forms, the ideographs beyond the basic plane.
    const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                      (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                      (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x20000 && cp <= 0x3FFFD);
    columns += wide ? 2 : 1;
  }
  return columns;
}

std::string TerminalText(std::string_view text) {
  static constexpr char Hex[] = "0123456789abcdef";
  const auto escape = [](std::string& out, const char* prefix, unsigned char b) {
    out += prefix;
    out.push_back(Hex[b >> 4]);
    out.push_back(Hex[b & 0xF]);
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = Utf8Length(text, i);
    // A malformed byte is escaped alone and the scan resumes at the next one, so E2 followed by
    // "A" gives \xe2A and the letter is not lost.
    if (n == 0 || c < 0x20 || c == 0x7F) {
      escape(out, "\\x", c);
      ++i;
    } else if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // U+0080 to U+009F: C2 followed by the code point's own low byte.
      escape(out, "\\u00", static_cast<unsigned char>(text[i + 1]));
      i += 2;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string HexWord(std::uint16_t word) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(word));
  return buf;
}

}  // namespace kiv
