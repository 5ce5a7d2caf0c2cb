#include "UpperCase.h"

#include <gtest/gtest.h>

#include <clocale>

#include "StrNatComp.h"
#include "UpperCaseCases.h"

namespace kiv {
namespace {

TEST(UpperCase, UnicodeWhateverTheProgramsLocale) {
  // The mapping must not follow the program's own locale: "C" knows no letters beyond ASCII.
  const std::string old = std::setlocale(LC_CTYPE, nullptr);
  std::setlocale(LC_CTYPE, "C");
  for (const auto& c : test::UpperCases)
    EXPECT_EQ(static_cast<int>(UpperCase(c.Lower)), static_cast<int>(c.Upper)) << c.What;
  std::setlocale(LC_CTYPE, old.c_str());
}

TEST(UpperCase, PortNamesBeyondLatin1MatchIgnoringCase) {
  EXPECT_EQ(NaturalCompare(std::string("\xD0\xBF\xD0\xBE\xD1\x80\xD1\x82 3"),  // "порт 3"
                           std::string("\xD0\x9F\xD0\x9E\xD0\xA0\xD0\xA2 3"), false),
            0);
  const std::vector<std::string> items{"COM1", "\xCE\xA3\xCE\x95\xCE\xA1 2"};  // "ΣΕΡ 2"
  EXPECT_EQ(SelectAfterFill(items, "\xCF\x83\xCE\xB5\xCF\x81 2"), 1);          // "σερ 2"
}

}  // namespace
}  // namespace kiv
