// What kivprog says in words after an update, from the outcome alone.
#include "RunLines.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TUpdateOutcome Update(TUpdateVerdict verdict, std::optional<std::uint8_t> before,
                      std::optional<std::uint8_t> after, bool forced = false, int blocks = 0) {
  TUpdateOutcome o;
  o.Verdict = verdict;
  o.VersionBefore = before;
  o.VersionAfter = after;
  o.CarriedVersion = 47;
  o.Forced = forced;
  o.BlocksWritten = blocks;
  o.BlocksTotal = 74;
  return o;
}

TEST(RunLines, UpdateLinesSayWhatHappenedToTheFirmware) {
  using V = TUpdateVerdict;
  const struct {
    const char* What;
    TUpdateOutcome Outcome;
    std::vector<std::string> Lines;
  } cases[] = {
      {"older written", Update(V::Written, 46, 47), {"firmware v4.6 -> v4.7"}},
      {"newer written back",
       Update(V::Written, 48, 47),
       {"the programmer ran v4.8, newer than the image's v4.7, and was written back to the older "
        "v4.7 (--no-downgrade leaves it as it is)",
        "firmware v4.8 -> v4.7"}},
      {"newer kept",
       Update(V::NewerKept, 48, std::nullopt),
       {"firmware v4.8, newer than the image's v4.7: left as it is, nothing written "
        "(--no-downgrade)"}},
      {"forced",
       Update(V::Written, 47, 47, true),
       {"firmware v4.7 -> v4.7 (written although equal: --force)"}},
      {"up to date",
       Update(V::UpToDate, 47, std::nullopt),
       {"firmware v4.7, the carried version: nothing written"}},
      {"stopped halfway",
       Update(V::Interrupted, 46, std::nullopt, false, 12),
       {"stopped after 12 of 74 blocks; the programmer waits in its boot loader: run the update "
        "again"}},
      {"stopped before a block", Update(V::Interrupted, 46, std::nullopt), {}},
      {"failed", Update(V::Failed, std::nullopt, std::nullopt), {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(UpdateLines(c.Outcome), c.Lines) << c.What;
}

// The station's closing summary in the station's language: the same figures, the columns as
// wide as their heads (a Chinese character takes two columns of a terminal).
TEST(RunLines, TheStationSummaryInEachLanguage) {
  station::TStationSummary s;
  s.All = {3, 2, 0, 1};
  s.BySerial["KP-7"] = {2, 2, 0, 0};
  s.BySerial[""] = {1, 0, 0, 1};
  using station::TLanguage;
  const struct {
    TLanguage Language;
    const char* Text;
  } cases[] = {
      {TLanguage::English,
       "runs 3, passed 2, failed 0, errors 1\n"
       "serial  runs    passed  failed  errors\n"
       "---     1       0       0       1\n"
       "KP-7    2       2       0       0\n"},
      {TLanguage::German,
       "Läufe 3, bestanden 2, durchgefallen 0, Fehler 1\n"
       "Seriennr.  Läufe   bestanden  durchgef.  Fehler\n"
       "---        1       0          0          1\n"
       "KP-7       2       2          0          0\n"},
      {TLanguage::Chinese,
       "运行 3，通过 2，失败 0，错误 1\n"
       "序列号  运行    通过    失败    错误\n"
       "---     1       0       0       1\n"
       "KP-7    2       2       0       0\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StationSummaryText(s, c.Language), c.Text) << station::LanguageCode(c.Language);
}

}  // namespace
}  // namespace kiv
