#include "Format.h"

#include <cstdio>

namespace kiv {

std::string FormatVolts(std::uint16_t centivolts) {
  // Integer arithmetic: binary floating point would round 3.35 down.
  const unsigned tenths = (static_cast<unsigned>(centivolts) + 5) / 10;
  char buf[16];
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
    if (b >= 0x80 && b < 0xA0) cp = Cp1252High[b - 0x80] ? Cp1252High[b - 0x80] : b;
    AppendUtf8(out, cp);
  }
  return out;
}

}  // namespace kiv
