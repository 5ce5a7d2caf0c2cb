/*
 * Checks the arithmetic behind the message box without opening a window: caption and icon per
 * kind, the dialog's size and button row, and its position over the main window. Inputs and
 * expected numbers stand in tables, and each row goes through one call. The numbers are plain
 * pixels, so the results do not depend on fonts or on a window system.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MsgLayout.h"

using namespace kiv;

TEST(MsgLayout, KindsOfMessage) {
  struct Case {
    TMsgDlgType Type;
    const char* Caption;
    int Icon;
  };
  // An index of -1 means that the kind has no icon.
  const Case cases[] = {
      {mtWarning, "Warning", 0},         {mtError, "Error", 1},
      {mtInformation, "Information", 2}, {mtConfirmation, "Confirmation", 3},
      {mtCustom, "Message", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DefaultCaption(c.Type), c.Caption);
    EXPECT_EQ(IconIndex(c.Type), c.Icon) << c.Caption;
  }
}

TEST(MsgLayout, Table) {
  struct Input {
    bool Icon;
    int LabelWidth, LabelHeight;
    TMsgBut Buttons;
  };
  struct Size {
    int LabelLeft, Width, Height;
  };
  struct Button {
    const char* Name;
    const char* Caption;
    int Result;
    int Left;
  };
  struct Case {
    const char* What;
    Input In;
    Size Out;
    std::vector<Button> Row;
  };
  const TMsgBut yesNo = MsgBut(mbNo) | MsgBut(mbYes);
  // Listed with OK first, yet the row is expected to start with Schließen: the order in the dialog
  // is fixed and does not follow the set.
  const TMsgBut okClose = MsgBut(mbOK) | MsgBut(mbClose);
  const TMsgBut all = 0x3F;
  const Button close = {"But1", "Schlie\u00dfen", 2, 103};
  // Width is label left + label width + 20, at least 280: 68 + 300 + 20 = 388. Height is label
  // height + 75, at least 120: 52 + 75 = 127. The row is centred on the width: one button on 388
  // starts at 194 - 37 = 157, two take 75 + 10 + 75 = 160 and start at 140 - 80 = 60 on 280.
  const Case cases[] = {
      {"short text: minimum size", {true, 100, 13, MsgBut(mbClose)}, {68, 280, 120}, {close}},
      {"empty text", {true, 0, 0, MsgBut(mbClose)}, {68, 280, 120}, {close}},
      {"yes and no",
       {true, 100, 13, yesNo},
       {68, 280, 120},
       {{"But1", "Ja", 6, 60}, {"But2", "Nein", 7, 145}}},
      {"300 px label beside the icon",
       {true, 300, 13, MsgBut(mbClose)},
       {68, 388, 120},
       {{"But1", "Schlie\u00dfen", 2, 157}}},
      {"four lines", {true, 100, 52, MsgBut(mbOK)}, {68, 280, 127}, {{"But1", "Ok", 1, 103}}},
      {"long line with icon",
       {true, 600, 13, MsgBut(mbClose)},
       {68, 688, 120},
       {{"But1", "Schlie\u00dfen", 2, 307}}},
      {"long line without icon",
       {false, 600, 13, MsgBut(mbClose)},
       {20, 640, 120},
       {{"But1", "Schlie\u00dfen", 2, 283}}},
      {"creation order, not bit order",
       {false, 100, 13, okClose},
       {20, 280, 120},
       {{"But1", "Schlie\u00dfen", 2, 60}, {"But2", "Ok", 1, 145}}},
      {"all six: the row is wider than the dialog and stays centred",
       {false, 100, 13, all},
       {20, 280, 120},
       {{"But1", "Schlie\u00dfen", 2, -110},
        {"But2", "Ja", 6, -25},
        {"But3", "Nein", 7, 60},
        {"But4", "Ok", 1, 145},
        {"But5", "Ignorieren", 5, 230},
        {"But6", "Abbruch", 3, 315}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const TMsgLayout layout =
        LayoutMessage(c.In.Icon, c.In.LabelWidth, c.In.LabelHeight, c.In.Buttons);
    EXPECT_EQ(layout.LabelLeft, c.Out.LabelLeft);
    EXPECT_EQ(layout.OuterWidth, c.Out.Width);
    EXPECT_EQ(layout.OuterHeight, c.Out.Height);
    // Has to stop the test on a mismatch, because the loop below indexes the layout's buttons by
    // the expected count.
    ASSERT_EQ(layout.Buttons.size(), c.Row.size());
    for (std::size_t k = 0; k < c.Row.size(); ++k) {
      const TMsgButtonPlace& b = layout.Buttons[k];
      EXPECT_EQ(b.Name, c.Row[k].Name);
      EXPECT_EQ(b.Caption, c.Row[k].Caption);
      EXPECT_EQ(b.Result, c.Row[k].Result);
      EXPECT_EQ(b.Bounds, (TMsgRect{c.Row[k].Left, c.Out.Height - 60, 75, 25})) << b.Name;
    }
  }
}

TEST(MsgLayout, CentreOverMainWindow) {
  struct Case {
    const char* What;
    TMsgRect Main;
    int Width, Height, DesktopLeft, DesktopTop;
    TMsgPoint At;
  };
  // Each coordinate is the main window's edge plus half the difference in size, raised to the
  // desktop's left or top edge if it falls below. The first case gives 100 + (800 - 280) / 2 =
  // 360; in the third, -1000 + 10 = -990 becomes 0. A negative left edge is kept when the desktop
  // reaches that far: -1900 + 60 = -1840 is above -1920. In the last case -189 / 2 must give -94,
  // where rounding down would give -95.
  const Case cases[] = {
      {"centred", {100, 50, 800, 600}, 280, 120, 0, 0, {360, 290}},
      {"odd remainders dropped", {0, 0, 801, 601}, 280, 120, 0, 0, {260, 240}},
      {"main window partly off the desktop", {-1000, -500, 300, 200}, 280, 120, 0, 0, {0, 0}},
      {"only the top edge moved", {100, -300, 400, 300}, 280, 120, 0, 0, {160, 0}},
      {"desktop reaching left of the primary screen",
       {-1900, 10, 400, 300},
       280,
       120,
       -1920,
       0,
       {-1840, 100}},
      {"dialog wider than the main window, division toward zero",
       {0, 0, 200, 100},
       389,
       127,
       -1920,
       -1080,
       {-94, -13}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CentreOver(c.Main, c.Width, c.Height, c.DesktopLeft, c.DesktopTop), c.At) << c.What;
  }
}
