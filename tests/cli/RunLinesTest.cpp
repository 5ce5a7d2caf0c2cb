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

}  // namespace
}  // namespace kiv
