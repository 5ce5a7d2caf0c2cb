#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "DebugText.h"

using namespace kiv;

namespace {

std::vector<std::uint8_t> Counting(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i)
    bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

}  // namespace

TEST(DebugText, DumpTable) {
  struct Case {
    const char* What;
    std::vector<std::uint8_t> Bytes;
    int Count;
    std::vector<std::string> Lines;
  };
  const std::vector<std::uint8_t> abc = {0x41, 0x00, 0x7E};
  const Case cases[] = {
      {"nothing", {}, 0, {"Anzahl: 0"}},
      {"count 0 of some bytes", abc, 0, {"Anzahl: 0"}},
      {"three bytes",
       abc,
       3,
       {"Anzahl: 3", "0000:  41 00 7E .. .. .. .. .. .. .. .. .. .. .. .. ..  A.."}},
      {"count beyond the bytes available is cut to them",
       abc,
       20,
       {"Anzahl: 3", "0000:  41 00 7E .. .. .. .. .. .. .. .. .. .. .. .. ..  A.."}},
      {"only the first count bytes",
       abc,
       1,
       {"Anzahl: 1", "0000:  41 .. .. .. .. .. .. .. .. .. .. .. .. .. .. ..  A"}},
      {"one full row",
       Counting(16),
       16,
       {"Anzahl: 16", "0000:  00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F  ................"}},
      {"seventeen bytes",
       Counting(17),
       -1,
       {"Anzahl: 17", "0000:  00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F  ................",
        "0010:  10 .. .. .. .. .. .. .. .. .. .. .. .. .. .. ..  ."}},
      {"character column: space and } shown, ~ DEL and high bytes as dots",
       {0x20, 0x7D, 0x7E, 0x7F, 0x1F, 0x80, 0xFF, 0x30},
       8,
       {"Anzahl: 8", "0000:  20 7D 7E 7F 1F 80 FF 30 .. .. .. .. .. .. .. ..   }.....0"}},
  };
  for (const Case& c : cases) {
    // An exact-size copy, so a read past the available bytes shows up under the sanitizer.
    const std::vector<std::uint8_t> bytes = c.Bytes;
    EXPECT_EQ(DumpLines(bytes.data(), bytes.size(), c.Count), c.Lines) << c.What;
    const std::vector<std::string> rows(c.Lines.begin() + 1, c.Lines.end());
    EXPECT_EQ(BuffLines(bytes.data(), bytes.size(), c.Count), rows) << c.What;
  }
}

TEST(DebugText, RowsAreFixedWidth) {
  const std::vector<std::uint8_t> full = Counting(16);
  EXPECT_EQ(BuffLines(full.data(), full.size(), 16).at(0).size(), 72u);
  const std::vector<std::uint8_t> three = {0x41, 0x00, 0x7E};
  EXPECT_EQ(BuffLines(three.data(), three.size(), 3).at(0).size(), 59u);
}

TEST(DebugText, DumpOfWholeAnswerRecord) {
  const std::vector<std::uint8_t> bytes = Counting(268);
  const std::vector<std::string> lines = DumpLines(bytes.data(), bytes.size(), -1);
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_EQ(lines[0], "Anzahl: 268");
  EXPECT_EQ(lines[2].substr(0, 8), "0010:  1");
  EXPECT_EQ(lines[17], "0100:  00 01 02 03 04 05 06 07 08 09 0A 0B .. .. .. ..  ............");
}

TEST(DebugText, OffsetGrowsBeyondFourDigits) {
  const std::vector<std::uint8_t> bytes(0x10001, 0x5A);
  const std::vector<std::string> rows = BuffLines(bytes.data(), bytes.size(), -1);
  ASSERT_EQ(rows.size(), 0x1001u);
  EXPECT_EQ(rows[0xFFF].substr(0, 7), "FFF0:  ");
  EXPECT_EQ(rows.back(), "10000:  5A .. .. .. .. .. .. .. .. .. .. .. .. .. .. ..  Z");
}

TEST(DebugText, ValueLines) {
  EXPECT_EQ(DecLine(0), "0");
  EXPECT_EQ(DecLine(1265), "1265");
  EXPECT_EQ(DecLine(-42), "-42");
  EXPECT_EQ(DecLine(INT32_MIN), "-2147483648");

  EXPECT_EQ(HexLine(0), "00000000");
  EXPECT_EQ(HexLine(0x1234ABCD), "1234ABCD");
  EXPECT_EQ(HexLine(-1), "FFFFFFFF");
  EXPECT_EQ(HexLine(-2), "FFFFFFFE");
  EXPECT_EQ(HexLine(INT32_MIN), "80000000");

  EXPECT_EQ(BoolLine(true), "TRUE");
  EXPECT_EQ(BoolLine(false), "FALSE");

  EXPECT_EQ(TextHexLine("Key", 0xBEEF), "Key: 0000BEEF");
  EXPECT_EQ(TextHexLine("", -16), ": FFFFFFF0");

  EXPECT_EQ(RuleLine('-'), "------------------------------------------------------------");
  EXPECT_EQ(RuleLine('=').size(), 60u);
}

TEST(DebugText, FormatLine) {
  EXPECT_EQ(FormatLine("v%1d.%1d", 4, 7), "v4.7");
  EXPECT_EQ(FormatLine("%.1f V", 3.3), "3.3 V");
  EXPECT_EQ(FormatLine("plain"), "plain");
  EXPECT_EQ(FormatLine("%s", ""), "");
  const std::string longText(1000, 'x');
  EXPECT_EQ(FormatLine("<%s>", longText.c_str()), "<" + longText + ">");
}
