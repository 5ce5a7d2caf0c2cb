/*
 * Works out a message dialog's texts, icon index and pixel positions from its arguments alone,
 * keeping no state between calls. LayoutMessage settles the outer size first, because the buttons
 * hang from the bottom edge and their row is centred on the width. CentreOver takes an outer size
 * and places it over the main window.
 */
#include "MsgLayout.h"

#include <algorithm>

namespace kiv {

namespace {

struct TButtonKind {
  TMsgDlgBtn Member;
  const char* Caption;
  int Result;
};

// Creation order: the close button comes first so that it takes the focus whenever it is shown.
constexpr TButtonKind kButtonOrder[] = {
    {mbClose, "Schlie\u00dfen", ModalResult::Cancel},
    {mbYes, "Ja", ModalResult::Yes},
    {mbNo, "Nein", ModalResult::No},
    {mbOK, "Ok", ModalResult::OK},
    {mbIgnore, "Ignorieren", ModalResult::Ignore},
    {mbAbort, "Abbruch", ModalResult::Abort},
};

constexpr int kMinOuterWidth = 280;
constexpr int kMinOuterHeight = 120;
constexpr int kLabelRightMargin = 20;
constexpr int kLabelLeftNoIcon = 20;
constexpr int kLabelGapAfterIcon = 20;
constexpr int kRoomBelowLabel = 75;
constexpr int kButtonTopFromBottom = 60;
constexpr int kButtonWidth = 75;
constexpr int kButtonHeight = 25;
constexpr int kButtonGap = 10;
constexpr int kButtonPitch = kButtonWidth + kButtonGap;

}  // namespace

std::string DefaultCaption(TMsgDlgType type) {
  switch (type) {
    case mtWarning:
      return "Warning";
    case mtError:
      return "Error";
    case mtInformation:
      return "Information";
    case mtConfirmation:
      return "Confirmation";
    case mtCustom:
      break;
  }
  // Reached by mtCustom and by a value outside the enumeration.
  return "Message";
}

int IconIndex(TMsgDlgType type) {
  switch (type) {
    case mtWarning:
      return 0;
    case mtError:
      return 1;
    case mtInformation:
      return 2;
    case mtConfirmation:
      return 3;
    case mtCustom:
      break;
  }
  return -1;
}

TMsgLayout LayoutMessage(bool hasIcon, int labelWidth, int labelHeight, TMsgBut buttons) {
  TMsgLayout layout;
  // With an icon the label starts at 16 + 32 + 20 = 68.
  layout.LabelLeft = hasIcon ? kMsgImgLeft + kMsgImgSize + kLabelGapAfterIcon : kLabelLeftNoIcon;
  layout.OuterWidth = std::max(labelWidth + layout.LabelLeft + kLabelRightMargin, kMinOuterWidth);
  layout.OuterHeight = std::max(labelHeight + kRoomBelowLabel, kMinOuterHeight);

  for (const TButtonKind& kind : kButtonOrder) {
    if ((buttons & MsgBut(kind.Member)) == 0) continue;
    // Numbers follow the buttons shown, without gaps: Nein alone is "But1".
    const int number = static_cast<int>(layout.Buttons.size()) + 1;
    layout.Buttons.push_back(
        {kind.Member,
         "But" + std::to_string(number),
         kind.Caption,
         kind.Result,
         {0, layout.OuterHeight - kButtonTopFromBottom, kButtonWidth, kButtonHeight}});
  }
  const int count = static_cast<int>(layout.Buttons.size());
  // The gap after the last button is taken off. Ja and Nein in a width of 280 make a row of 2 * 85
  // - 10 = 160, starting at 140 - 80 = 60, with Nein at 145. All six need 500 and would start at
  // -110 there.
  const int rowLeft = layout.OuterWidth / 2 - (kButtonPitch * count - kButtonGap) / 2;
  for (int k = 0; k < count; ++k)
    layout.Buttons[k].Bounds.Left = rowLeft + kButtonPitch * k;
  return layout;
}

TMsgPoint CentreOver(const TMsgRect& mainOuter, int outerWidth, int outerHeight, int desktopLeft,
                     int desktopTop) {
  TMsgPoint p{mainOuter.Left + (mainOuter.Width - outerWidth) / 2,
              mainOuter.Top + (mainOuter.Height - outerHeight) / 2};
  // Only the left and top edges are held, so a dialog may still reach past the right or bottom of
  // the desktop.
  p.X = std::max(p.X, desktopLeft);
  p.Y = std::max(p.Y, desktopTop);
  return p;
}

}  // namespace kiv
