#include <gtest/gtest.h>

#include <fstream>

#include "CarriedImage.h"
#include "LimitsFile.h"
#include "RunSettings.h"
#include "TempDir.h"

using namespace kiv;

namespace {

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TLimitsId ParseLimitsId(const std::string& path) {
  const TLimitsResult r = LoadLimits(path);
  return std::holds_alternative<TLimitTable>(r) ? std::get<TLimitTable>(r).Id : TLimitsId{};
}

}  // namespace

// What the windows take from [RUN]: the files read and checked at once, and a file that cannot be
// used named as the reason no run may start.
TEST(RunSettings, TheFilesAreReadAndCheckedWithTheSettings) {
  const test::TTempDir dir;
  const auto image = CarriedImageBytes();
  WriteFile(dir / "fw.bin", std::string(image.begin(), image.end()));
  WriteFile(dir / "short.bin", "tiny");
  TLimitTable wide = BuiltInLimits();
  wide.Id = {"wide", "3", ""};
  wide.Supplies[1].Tolerance = 60;
  WriteFile(dir / "wide.ini", LimitsText(wide));
  WriteFile(dir / "bad.ini", "[limits]\nname = x\n");

  const struct {
    std::string Run;  // the lines of [RUN]
    std::string Problem;
    bool Wide, Image, NoDowngrade;
  } cases[] = {
      {"", "", false, false, false},
      {"NoDowngrade=1\n", "", false, false, true},
      {"Limits=" + (dir / "wide.ini") + "\nImage=" + (dir / "fw.bin") + "\n", "", true, true,
       false},
      {"Limits=" + (dir / "bad.ini") + "\n",
       "Limits: " + (dir / "bad.ini") + ":1: incomplete: [limits] has no version", false, false,
       false},
      {"Image=" + (dir / "short.bin") + "\n",
       "Image: " + (dir / "short.bin") +
           ": 4 bytes are too short for an image: its record ends at 288",
       false, false, false},
      {"Image=" + (dir / "fw.bin") + "\nImageSha256=" + std::string(64, '1') + "\n",
       "Image: " + (dir / "fw.bin") + ": its SHA-256 is ", false, false, false},
      {"ImageSha256=12\n", "ImageSha256: not the 64 hex digits of a SHA-256", false, false, false},
      {"ImageSha256=" + std::string(64, '1') + "\n", "ImageSha256 without Image", false, false,
       false},
  };
  for (const auto& c : cases) {
    WriteFile(dir / "Kiv-Tool.ini", "[CONFIG]\nPower=1\n[RUN]\n" + c.Run);
    const TRunSettings s = TRunSettings::Read(TIniFile(dir / "Kiv-Tool.ini"));
    EXPECT_EQ(s.Problem.substr(0, c.Problem.size()), c.Problem) << c.Run;
    EXPECT_EQ(s.Problem.empty(), c.Problem.empty()) << c.Run;
    EXPECT_EQ(s.Limits.Id, c.Wide ? ParseLimitsId(dir / "wide.ini") : BuiltInLimits().Id) << c.Run;
    EXPECT_EQ(s.Image.has_value(), c.Image) << c.Run;
    if (s.Image) {
      EXPECT_EQ(*s.Image, image);
    }
    EXPECT_EQ(s.NoDowngrade, c.NoDowngrade) << c.Run;
  }
}
