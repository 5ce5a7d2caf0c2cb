#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "LimitsFile.h"
#include "Sha256.h"

using namespace kiv;

namespace {

std::string Sample() {
  std::ifstream f(KIV_LIMITS_SAMPLE, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A complete table with today's values, one key a line, for the cases to change.
const std::string Complete =
    "[limits]\n"           // 1
    "name = line 3\n"      // 2
    "version = 7\n"        // 3
    "[supply 3.3]\n"       // 4
    "voltage = 330\n"      // 5
    "tolerance = 20\n"     // 6
    "low-max = 20\n"       // 7
    "[supply 5]\n"         // 8
    "voltage = 500\n"      // 9
    "tolerance = 50\n"     // 10
    "low-max = 50\n"       // 11
    "[lines]\n"            // 12
    "fixed-level = 330\n"  // 13
    "reset-margin = 20\n"  // 14
    "[high-voltage]\n"     // 15
    "low = 1200\n"         // 16
    "high = 1330\n";       // 17

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

std::string ErrorOf(const std::string& text) {
  const TLimitsResult r = ParseLimits(text, "l.ini");
  const auto* error = std::get_if<TLimitsError>(&r);
  return error ? error->Text : "";
}

}  // namespace

// The sample that ships is the built-in table's own file form: a run judged by it is judged and
// recorded exactly as one judged by the built-in table.
TEST(LimitsFile, TheSampleFileIsTheBuiltInTable) {
  const std::string sample = Sample();
  EXPECT_EQ(sample, LimitsText(BuiltInLimits()));
  const TLimitsResult r = ParseLimits(sample, "sample");
  ASSERT_TRUE(std::holds_alternative<TLimitTable>(r)) << std::get<TLimitsError>(r).Text;
  const TLimitTable& t = std::get<TLimitTable>(r);
  EXPECT_TRUE(t.SameValues(BuiltInLimits()));
  EXPECT_EQ(t.Id, BuiltInLimits().Id);
  EXPECT_EQ(t.Id.Sha256, Sha256Hex(sample));
  // Today's compiled values, written out once more on purpose.
  const TLimitTable& b = BuiltInLimits();
  EXPECT_EQ(b.Supply(0), (TSupplyLimits{330, 20, 20}));
  EXPECT_EQ(b.Supply(1), (TSupplyLimits{500, 50, 50}));
  EXPECT_EQ(b.Supply(-1), (TSupplyLimits{500, 50, 50}));  // no choice is the USB supply
  EXPECT_EQ(b.FixedLevel, 330);
  EXPECT_EQ(b.ResetMargin, 20);
  EXPECT_EQ(b.HighVoltage.Low, 1200);
  EXPECT_EQ(b.HighVoltage.High, 1330);
}

TEST(LimitsFile, AnyLayoutReadsTheSameValuesAndTheHashNamesTheBytes) {
  const std::string loose = "\xEF\xBB\xBF; comment\r\n" +
                            Replace(Replace(Complete, "[supply 5]", "  [ Supply 5 ]  # usb"),
                                    "low = 1200", "LOW=1200 ; volts");
  for (const std::string& text : {Complete, loose}) {
    const TLimitsResult r = ParseLimits(text, "l.ini");
    ASSERT_TRUE(std::holds_alternative<TLimitTable>(r)) << std::get<TLimitsError>(r).Text;
    const TLimitTable& t = std::get<TLimitTable>(r);
    EXPECT_TRUE(t.SameValues(BuiltInLimits()));
    EXPECT_EQ(t.Id.Name, "line 3");
    EXPECT_EQ(t.Id.Version, "7");
    EXPECT_EQ(t.Id.Sha256, Sha256Hex(text));
  }
  // A table written out reads back as it was.
  TLimitTable changed = BuiltInLimits();
  changed.Supplies[1] = {480, 40, 35};
  changed.HighVoltage = {1100, 1400};
  const auto back = ParseLimits(LimitsText(changed), "x");
  ASSERT_TRUE(std::holds_alternative<TLimitTable>(back));
  EXPECT_TRUE(std::get<TLimitTable>(back).SameValues(changed));
}

TEST(LimitsFile, WhatIsWrongIsNamedWithItsLine) {
  const struct {
    std::string Text;
    std::string Error;
  } cases[] = {
      {Replace(Complete, "tolerance = 20", "tolerance = 2O"),
       "l.ini:6: tolerance in [supply 3.3] must be a whole number of centivolts from 0 to 65535, "
       "not '2O'"},
      {Replace(Complete, "tolerance = 20", "tolerance = -1"),
       "l.ini:6: tolerance in [supply 3.3] must be a whole number of centivolts from 0 to 65535, "
       "not '-1'"},
      {Replace(Complete, "voltage = 500", "voltage ="),
       "l.ini:9: voltage in [supply 5] has no value"},
      {Replace(Complete, "voltage = 500", "voltage 500"),
       "l.ini:9: expected KEY = VALUE, not 'voltage 500'"},
      {Replace(Complete, "low-max = 50", "low-max = 50\nlow-max = 40"),
       "l.ini:12: low-max given twice in [supply 5] (first on line 11)"},
      {Replace(Complete, "[lines]", "[lines]\nfixed = 330"),
       "l.ini:13: [lines] has no key 'fixed'; it takes fixed-level, reset-margin"},
      {Replace(Complete, "[high-voltage]", "[high voltage]"),
       "l.ini:15: unknown section [high voltage]; a limits file has [limits], [supply 3.3], "
       "[supply 5], [lines] and [high-voltage]"},
      {Replace(Complete, "[supply 5]", "[supply 3.3]"),
       "l.ini:8: section [supply 3.3] given twice (first on line 4)"},
      {Replace(Complete, "[lines]", "[lines"), "l.ini:12: a section header without its closing ]"},
      {"name = x\n" + Complete, "l.ini:1: 'name' stands before any section"},
      {Replace(Complete, "name = line 3", "name = line\x1b]0;x"),
       "l.ini:2: a control character; a limits file is plain text"},
      {Replace(Complete, "name = line 3", "name = " + std::string(65, 'n')),
       "l.ini:2: name longer than 64 bytes"},
      // Incomplete: the section that lacks a key, or the end for a section left out.
      {Replace(Complete, "reset-margin = 20\n", ""),
       "l.ini:12: incomplete: [lines] has no reset-margin"},
      {Replace(Complete, "version = 7\n", ""), "l.ini:1: incomplete: [limits] has no version"},
      {Complete.substr(0, Complete.find("[high-voltage]")),
       "l.ini:14: incomplete: no section [high-voltage]"},
      {"", "l.ini:1: incomplete: no section [limits]"},
      // Beyond what the converter measures, or a window that cannot hold anything.
      {Replace(Complete, "voltage = 500", "voltage = 700"),
       "l.ini:9: [supply 5] VCC's level 7.00 V reaches beyond what the converter "
       "measures (0.00 V to 6.60 V)"},
      {Replace(Complete, "tolerance = 50", "tolerance = 200"),
       "l.ini:10: [supply 5] VCC's window 3.00 V to 7.00 V reaches beyond what the converter "
       "measures (0.00 V to 6.60 V)"},
      {Replace(Complete, "low-max = 20", "low-max = 661"),
       "l.ini:7: [supply 3.3] the window of a line left low 0.00 V to 6.61 V reaches beyond what "
       "the converter measures (0.00 V to 6.60 V)"},
      {Replace(Complete, "reset-margin = 20", "reset-margin = 400"),
       "l.ini:14: [supply 3.3] RESET's window -0.90 V to 3.50 V reaches beyond what the "
       "converter measures (0.00 V to 6.60 V)"},
      {Replace(Complete, "high = 1330", "high = 1700"),
       "l.ini:17: the high-voltage window 12.00 V to 17.00 V reaches beyond what the converter "
       "measures (0.00 V to 16.50 V)"},
      {Replace(Complete, "high = 1330", "high = 1100"),
       "l.ini:17: the high-voltage window runs from 12.00 V down to 11.00 V"},
      {std::string(70 * 1024, '#'), "l.ini:1: larger than 64 KiB: not a limits file"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ErrorOf(c.Text), c.Error) << c.Text;
}

TEST(LimitsFile, AFileThatCannotBeReadIsNamed) {
  const auto missing = LoadLimits("/nonexistent/limits.ini");
  ASSERT_TRUE(std::holds_alternative<TLimitsError>(missing));
  EXPECT_EQ(std::get<TLimitsError>(missing).Text,
            "/nonexistent/limits.ini: no such file, or it cannot be read");
  const auto folder = LoadLimits("/");
  ASSERT_TRUE(std::holds_alternative<TLimitsError>(folder));
  EXPECT_EQ(std::get<TLimitsError>(folder).Text,
            "/: not a limits file (not a regular file of reasonable size)");
  const auto sample = LoadLimits(KIV_LIMITS_SAMPLE);
  ASSERT_TRUE(std::holds_alternative<TLimitTable>(sample));
  EXPECT_EQ(std::get<TLimitTable>(sample).Id, BuiltInLimits().Id);
}
