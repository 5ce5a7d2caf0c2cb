#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "IniFile.h"

namespace kiv {

struct TPoint {
  int X = 0;
  int Y = 0;
  bool operator==(const TPoint&) const = default;
};

// Right and bottom lie one past the last pixel, as the window system counts them.
struct TRect {
  int Left = 0;
  int Top = 0;
  int Right = 0;
  int Bottom = 0;
  int Width() const { return Right - Left; }
  int Height() const { return Bottom - Top; }
  bool Contains(TPoint p) const { return p.X >= Left && p.X < Right && p.Y >= Top && p.Y < Bottom; }
  bool operator==(const TRect&) const = default;
};

enum class TShowState { Normal, Minimized, Maximized };

// The screens as they are now.
struct TScreens {
  int DesktopWidth = 0;  // the whole desktop, all monitors
  int DesktopHeight = 0;
  int PixelsPerInch = 96;
  std::vector<TRect> Monitors;
};

// What the window system tells of the window when it closes.
struct TWindowPlacement {
  TShowState State = TShowState::Normal;
  bool RestoreToMaximized = false;  // minimised from the maximised state
  TPoint MinPosition{-1, -1};       // -1, -1: the window system chooses
  TPoint MaxPosition{-1, -1};
  TRect NormalRect;  // the outer rectangle in the normal state
};

// Writes FormVersion, ShowCmd, Flags, PixelsPerInch, MinMaxPos and NormPos into section; the two
// positions first under a key carrying the desktop size ("NormPos(1920x1080)"), then plain.
void SavePlacement(TIniFile& ini, std::string_view section, const TWindowPlacement& placement,
                   const TScreens& screens);

// What to do with the window when it is first shown; an empty member means leave it as it is.
struct TPlacementRestore {
  std::optional<TPoint> Position;  // outer top-left corner
  std::optional<TShowState> State;
};

// The stored placement for a window whose outer rectangle is current now. The size is never
// restored; the position only when it was stored at this pixel density and the window would lie
// with both its top-left and bottom-right pixel on a monitor.
TPlacementRestore RestorePlacement(const TIniFile& ini, std::string_view section,
                                   const TRect& current, const TScreens& screens);

}  // namespace kiv
