// The station's own texts in each language an operator can choose.
#include "StationTexts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "Format.h"

using namespace kiv;
using namespace kiv::station;

namespace {

// The numbered places of a text: {1}, {2}, ...
std::multiset<char> PlacesOf(std::string_view phrase) {
  std::multiset<char> places;
  for (std::size_t i = 0; i + 2 < phrase.size(); ++i)
    if (phrase[i] == '{' && phrase[i + 2] == '}') places.insert(phrase[i + 1]);
  return places;
}

}  // namespace

// Every key in every language, whole (no text that begins or ends in a blank, as a fragment
// waiting for its neighbour would), with the same places as the English one and valid UTF-8.
TEST(StationTexts, EveryKeyHasEveryLanguageWithTheSamePlaces) {
  std::set<std::string_view> names;
  for (int k = 0; k < static_cast<int>(TStationText::Count_); ++k) {
    const auto key = static_cast<TStationText>(k);
    SCOPED_TRACE(std::string(SayKey(key)));
    EXPECT_TRUE(names.insert(SayKey(key)).second) << "two keys share a name";
    const auto english = PlacesOf(Phrase(TLanguage::English, key));
    for (TLanguage language : AllLanguages) {
      const std::string_view phrase = Phrase(language, key);
      SCOPED_TRACE(std::string(LanguageCode(language)));
      ASSERT_FALSE(phrase.empty());
      EXPECT_NE(phrase.front(), ' ');
      EXPECT_NE(phrase.back(), ' ');
      EXPECT_EQ(PlacesOf(phrase), english);
      for (std::size_t i = 0; i < phrase.size();
           i += std::max<std::size_t>(Utf8Length(phrase, i), 1))
        ASSERT_NE(Utf8Length(phrase, i), 0u) << "not UTF-8 at byte " << i;
    }
    EXPECT_EQ(Phrases(TLanguage::German)[static_cast<std::size_t>(k)].first, SayKey(key));
  }
}

TEST(StationTexts, ValuesGoInAtTheirPlacesAsTheyAre) {
  EXPECT_EQ(Say(TLanguage::English, TStationText::TileDoneBefore, {"test", "09:15"}),
            "test  done at 09:15, before the restart");
  EXPECT_EQ(Say(TLanguage::Chinese, TStationText::TileDoneBefore, {"测试", "09:15"}),
            "测试  已于 09:15 完成（重启之前）");
  // A value with braces of its own is not read again, and a missing value leaves its place empty.
  EXPECT_EQ(Say(TLanguage::German, TStationText::SettingsProblem, {"{1}{2}"}),
            "Einstellungen: {1}{2}");
  EXPECT_EQ(Say(TLanguage::English, TStationText::SettingsProblem), "Settings: ");

  const struct {
    const char* Code;
    std::optional<TLanguage> Language;
  } codes[] = {{"en", TLanguage::English},   {"DE", TLanguage::German},
               {"de-AT", TLanguage::German}, {"zh_CN", TLanguage::Chinese},
               {"zh", TLanguage::Chinese},   {"fr", std::nullopt},
               {"", std::nullopt},           {"deu", std::nullopt},
               {"z", std::nullopt}};
  for (const auto& c : codes)
    EXPECT_EQ(LanguageNamed(c.Code), c.Language) << c.Code;
}

// A sentence is one text of the catalogue: the code that shows the station's texts never joins
// two of them (or one and a word of its own) with +, which would give a language the other's
// word order.
TEST(StationTexts, NoTextIsJoinedFromTranslatedPieces) {
  const std::regex joined(R"((\bQ?Say\([^;]*\)\s*\+[^+=])|([^+]\+\s*Q?Say\())");
  std::size_t users = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(KIV_SOURCE_DIR)) {
    const auto& path = entry.path();
    const std::string within = std::filesystem::relative(path, KIV_SOURCE_DIR).generic_string();
    if (path.extension() != ".cpp" || within.starts_with("build") || within.starts_with("tests/"))
      continue;
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    if (all.str().find("StationTexts.h") == std::string::npos) continue;
    ++users;
    std::istringstream lines(all.str());
    int n = 0;
    for (std::string line; std::getline(lines, line);) {
      ++n;
      EXPECT_FALSE(std::regex_search(line, joined)) << path.string() << ":" << n << ": " << line;
    }
  }
  EXPECT_GT(users, 0u);
}

TEST(StationTexts, WideCharactersTakeTwoColumns) {
  EXPECT_EQ(DisplayColumns("serial"), 6u);
  EXPECT_EQ(DisplayColumns("序列号"), 6u);
  EXPECT_EQ(DisplayColumns("Läufe"), 5u);
  EXPECT_EQ(DisplayColumns("\xff"), 1u);
}
