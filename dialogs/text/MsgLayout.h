#pragma once

#include <string>
#include <vector>

#include "MsgTypes.h"

// The message dialog's captions, icons and geometry, free of any window system, so the window only
// applies what is computed here.
namespace kiv {

// Caption used when the caller passes none: "Warning", "Error", "Information", "Confirmation" or
// "Message".
std::string DefaultCaption(TMsgDlgType type);
// Index of the kind's icon (0 exclamation, 1 cross, 2 i, 3 question mark); -1 for mtCustom.
int IconIndex(TMsgDlgType type);

struct TMsgRect {
  int Left = 0;
  int Top = 0;
  int Width = 0;
  int Height = 0;
  bool operator==(const TMsgRect&) const = default;
};

struct TMsgButtonPlace {
  TMsgDlgBtn Member;
  std::string Name;     // "But1", "But2", ... in creation order
  std::string Caption;  // UTF-8
  int Result;           // ModalResult
  TMsgRect Bounds;      // in the dialog's client coordinates
};

struct TMsgLayout {
  int LabelLeft = 0;
  int OuterWidth = 0;   // frame included
  int OuterHeight = 0;  // frame included
  std::vector<TMsgButtonPlace> Buttons;
};

// Stored positions of the icon picture and the label.
inline constexpr int kMsgImgLeft = 16;
inline constexpr int kMsgImgTop = 16;
inline constexpr int kMsgImgSize = 32;
inline constexpr int kMsgLabelTop = 8;

// Size and buttons for a label of the given pixel size. The buttons come in the dialog's creation
// order (Schließen, Ja, Nein, Ok, Ignorieren, Abbruch), not in the order of the set's bits, and the
// row is centred on the outer width even when it is wider than the dialog.
TMsgLayout LayoutMessage(bool hasIcon, int labelWidth, int labelHeight, TMsgBut buttons);

// Outer top-left corner of a dialog centred over the main window's outer rectangle, moved right or
// down onto the desktop when it would start left of or above it.
struct TMsgPoint {
  int X = 0;
  int Y = 0;
  bool operator==(const TMsgPoint&) const = default;
};
TMsgPoint CentreOver(const TMsgRect& mainOuter, int outerWidth, int outerHeight, int desktopLeft,
                     int desktopTop);

}  // namespace kiv
