#include "Placement.h"

#include <gtest/gtest.h>

#include "TempDir.h"

namespace kiv {
namespace {

using test::TTempDir;
using test::WriteText;

// Two monitors side by side; the right one is smaller and sits lower.
const TScreens Screens{3200, 1080, 96, {{0, 0, 1920, 1080}, {1920, 200, 3200, 1000}}};
// Where the window system put the window: 497 x 397 outside.
const TRect Current{50, 60, 547, 457};

TIniFile IniWith(const TTempDir& dir, const std::string& main) {
  WriteText(dir / "a.ini", "[Main]\n" + main);
  return TIniFile(dir / "a.ini");
}

TEST(Placement, SavesAllKeysWithAndWithoutDesktopSize) {
  TTempDir dir;
  TIniFile ini(dir / "a.ini");
  TWindowPlacement p;
  p.State = TShowState::Minimized;
  p.NormalRect = {100, 200, 597, 597};
  SavePlacement(ini, "Main", p, Screens);
  EXPECT_EQ(ini.Text(),
            "[Main]\nFormVersion=0\nShowCmd=2\nFlags=0\nPixelsPerInch=96\n"
            "MinMaxPos(3200x1080)=-1,-1,-1,-1\nMinMaxPos=-1,-1,-1,-1\n"
            "NormPos(3200x1080)=100,200,597,597\nNormPos=100,200,597,597\n");

  const std::pair<TShowState, int> states[] = {
      {TShowState::Normal, 1}, {TShowState::Minimized, 2}, {TShowState::Maximized, 3}};
  for (const auto& [state, showCmd] : states) {
    p.State = state;
    SavePlacement(ini, "Main", p, Screens);
    EXPECT_EQ(ini.ReadInteger("Main", "ShowCmd", 0), showCmd);
  }
  p.State = TShowState::Minimized;
  p.RestoreToMaximized = true;
  SavePlacement(ini, "Main", p, Screens);
  EXPECT_EQ(ini.ReadInteger("Main", "Flags", 0), 2);
}

TEST(Placement, RestoresPositionOnlyWhereItFits) {
  struct Case {
    const char* Name;
    std::string Main;
    std::optional<TPoint> Position;
  };
  const Case cases[] = {
      {"nothing stored", "", std::nullopt},
      {"plain key", "PixelsPerInch=96\nNormPos=100,200,597,597\n", TPoint{100, 200}},
      {"stored size ignored", "NormPos=100,200,120,220\n", TPoint{100, 200}},
      {"desktop key first", "NormPos(3200x1080)=300,400,797,797\nNormPos=100,200,597,597\n",
       TPoint{300, 400}},
      {"other desktop's key unused", "NormPos(1024x768)=300,400,797,797\nNormPos=100,200,0,0\n",
       TPoint{100, 200}},
      {"missing top keeps current", "NormPos=100\n", TPoint{100, 60}},
      {"only MinMaxPos keeps current", "MinMaxPos=-1,-1,-1,-1\n", TPoint{50, 60}},
      {"other density", "PixelsPerInch=120\nNormPos=100,200,597,597\n", std::nullopt},
      {"FormVersion below 0", "FormVersion=-1\nNormPos=100,200,597,597\n", std::nullopt},
      {"top-left off every monitor", "NormPos=-10,200,487,597\n", std::nullopt},
      {"bottom-right off every monitor", "NormPos=1500,700,1997,1097\n", std::nullopt},
      {"bottom-right pixel just on", "NormPos=1423,683,1920,1080\n", TPoint{1423, 683}},
      {"bottom-right one past", "NormPos=1424,683,1921,1080\n", std::nullopt},
      {"across both monitors", "NormPos=1800,300,2297,697\n", TPoint{1800, 300}},
      {"in the gap above the right monitor", "NormPos=2000,10,2497,407\n", std::nullopt},
  };
  for (const auto& c : cases) {
    TTempDir dir;
    const auto r = RestorePlacement(IniWith(dir, c.Main), "Main", Current, Screens);
    EXPECT_EQ(r.Position, c.Position) << c.Name;
  }
}

TEST(Placement, RestoresShowState) {
  const std::pair<const char*, std::optional<TShowState>> cases[] = {
      {"", std::nullopt},
      {"ShowCmd=1\n", TShowState::Normal},
      {"ShowCmd=5\n", TShowState::Normal},
      {"ShowCmd=9\n", TShowState::Normal},
      {"ShowCmd=0\n", TShowState::Normal},
      {"ShowCmd=4\n", TShowState::Normal},
      {"ShowCmd=x\n", TShowState::Normal},
      {"ShowCmd=2\n", TShowState::Minimized},
      {"ShowCmd=6\n", TShowState::Minimized},
      {"ShowCmd=7\n", TShowState::Minimized},
      {"ShowCmd=3\n", TShowState::Maximized},
  };
  for (const auto& [main, state] : cases) {
    TTempDir dir;
    EXPECT_EQ(RestorePlacement(IniWith(dir, main), "Main", Current, Screens).State, state) << main;
  }
}

TEST(Placement, SavedPlacementComesBack) {
  TTempDir dir;
  TIniFile ini(dir / "a.ini");
  TWindowPlacement p;
  p.NormalRect = {1700, 250, 2197, 647};
  SavePlacement(ini, "Main", p, Screens);
  const auto r = RestorePlacement(ini, "Main", Current, Screens);
  EXPECT_EQ(r.Position, (TPoint{1700, 250}));
  EXPECT_EQ(r.State, TShowState::Normal);
}

}  // namespace
}  // namespace kiv
