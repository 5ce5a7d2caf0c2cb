#include <gtest/gtest.h>

#include <algorithm>

#include "StrNatComp.h"

using namespace kiv;

TEST(NaturalCompare, Table) {
  struct Case {
    std::u16string A, B;
    bool CaseSensitive;
    int Result;
  };
  // Without leading zeros the longer digit run is greater, so COM9 comes before COM10. With one,
  // digits are compared from the left: in COM010 against COM9, 0 is below 9.
  const Case cases[] = {
      {u"COM9", u"COM10", false, -1},
      {u"COM20", u"COM100", false, -1},
      {u"COM2", u"COM2", false, 0},
      {u"COM01", u"COM1", false, -1},  // leading zero: like decimal fractions
      {u"COM010", u"COM9", false, -1},
      {u"COM001", u"COM01", false, -1},
      {u"COM12", u"COM13", false, -1},  // equal run lengths: the digits decide
      {u"com3", u"COM3", false, 0},
      {u"COM3", u"COM 3", false, 0},  // white space skipped before a character
      {u"COM\t3", u"COM3", false, 0},
      {u"", u"", false, 0},
      {u"", u"a", false, -1},
      {u"", u"   ", false, 0},  // only white space is like the end
      {u"a", u"B", true, +1},
      {u"a", u"B", false, -1},
      {u"a", u"_", false, -1},  // upper-cased A (65) before _ (95)
      {u"a", u"_", true, +1},
      {u"x1 2", u"x12", false, -1},      // white space ends a digit run
      {u"\u00e9", u"\u00c9", false, 0},  // Latin-1 letters have upper cases too
      {u"\uffff", u"a", false, +1},      // unsigned 16-bit comparison
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NaturalCompare(c.A, c.B, c.CaseSensitive), c.Result)
        << std::string(c.A.begin(), c.A.end()) << " vs " << std::string(c.B.begin(), c.B.end());
    // Swapping the arguments must flip the sign, which sorting relies on.
    EXPECT_EQ(NaturalCompare(c.B, c.A, c.CaseSensitive), -c.Result) << "reversed";
  }
}

TEST(NaturalCompare, Utf8Overload) {
  EXPECT_EQ(NaturalCompare(std::string("/dev/ttyUSB10"), std::string("/dev/ttyUSB9"), false), 1);
  // These are é and É in UTF-8. Their second bytes differ, so they are equal only if decoded
  // before the case is ignored.
  EXPECT_EQ(NaturalCompare(std::string("\xC3\xA9"), std::string("\xC3\x89"), false), 0);
}

TEST(SortPortList, NaturalOrderCaseIgnored) {
  std::vector<std::string> items{"COM10", "COM2", "COM1", "COM3"};
  SortPortList(items);
  // Plain string order would put COM10 before COM2.
  EXPECT_EQ(items, (std::vector<std::string>{"COM1", "COM2", "COM3", "COM10"}));

  std::vector<std::string> dev{"/dev/ttyUSB10", "/dev/ttyACM0", "/dev/ttyS1", "/dev/ttyUSB2"};
  SortPortList(dev);
  EXPECT_EQ(dev, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyS1", "/dev/ttyUSB2",
                                           "/dev/ttyUSB10"}));
}

TEST(SelectAfterFill, WantedNameElseFirstElseNone) {
  const std::vector<std::string> items{"COM1", "COM3", "COM10"};
  EXPECT_EQ(SelectAfterFill(items, "COM3"), 1);
  EXPECT_EQ(SelectAfterFill(items, "com3"), 1);
  EXPECT_EQ(SelectAfterFill(items, "COM4"), 0);
  EXPECT_EQ(SelectAfterFill(items, ""), 0);
  // An empty list has no first entry to fall back on, hence -1 and not 0.
  EXPECT_EQ(SelectAfterFill({}, "COM3"), -1);
}

// Sorted by keys made once; names that differ in case alone keep a place each, in byte order, so
// a map or a table keyed by them never merges two ports.
TEST(NaturalBefore, AStrictOrderByKeysMadeOnce) {
  const std::vector<std::string> names{"com3",          "COM10", "COM3",
                                       "/dev/ttyACM10", "COM2",  "/dev/ttyACM2"};
  std::vector<TNaturalKey> keys(names.begin(), names.end());
  std::sort(keys.begin(), keys.end(), NaturalBefore);
  std::vector<std::string> sorted;
  for (const TNaturalKey& k : keys)
    sorted.emplace_back(k.Name);
  EXPECT_EQ(sorted, (std::vector<std::string>{"/dev/ttyACM2", "/dev/ttyACM10", "COM2", "COM3",
                                              "com3", "COM10"}));
  EXPECT_FALSE(NaturalBefore(keys[3], keys[3]));
}
