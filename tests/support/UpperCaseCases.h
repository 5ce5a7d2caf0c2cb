#pragma once

// Characters and the upper case that both platforms' mappings give them: shared by the Linux
// tests and the checks that run the Windows build under Wine.
namespace kiv::test {

struct TUpperCase {
  char16_t Lower, Upper;
  const char* What;
};

inline constexpr TUpperCase UpperCases[] = {
    {u'a', u'A', "Basic Latin"},
    {u'z', u'Z', "Basic Latin"},
    {u'A', u'A', "already upper case"},
    {u'_', u'_', "no letter"},
    {u'7', u'7', "digit"},
    {0x00E9, 0x00C9, "Latin-1 e acute"},
    {0x00FF, 0x0178, "Latin-1 y diaeresis, upper case outside Latin-1"},
    {0x00F7, 0x00F7, "division sign"},
    {0x00DF, 0x00DF, "sharp s: its upper case is two letters"},
    {0x0151, 0x0150, "Latin Extended-A o double acute"},
    {0x03B1, 0x0391, "Greek alpha"},
    {0x0436, 0x0416, "Cyrillic zhe"},
    {0xFF41, 0xFF21, "fullwidth a"},
    {0xD83D, 0xD83D, "half of a surrogate pair"},
};

}  // namespace kiv::test
