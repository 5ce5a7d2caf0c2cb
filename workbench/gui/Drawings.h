#pragma once

#include <QImage>
#include <QString>

namespace kiv::gui {

// The window's pictures as their artwork draws them. Drawing one takes the SVG renderer and, for
// the digits on the connector and switch, a text layout; the build therefore draws each picture
// beforehand for the pixel ratios most screens have (tools/PictureBaker), and the window draws
// only for other ratios.
struct TDrawing {
  const char* Name;   // the artwork is :/kiv/pictures/<Name>.svg
  int Width, Height;  // in device-independent pixels
};

inline constexpr TDrawing Drawings[] = {
    {"connector", 111, 204}, {"switch0", 63, 45}, {"switch1", 63, 45},
    {"icon0", 24, 24},       {"icon1", 24, 24},   {"icon2", 24, 24},
    {"icon3", 24, 24},       {"icon4", 24, 24},   {"icon5", 24, 24},
};

// The device pixel ratios the build draws for.
inline constexpr int BakedRatios[] = {1, 2};

// The file name of a picture drawn beforehand for the ratio. It holds the drawing's pixels as
// they are, premultiplied ARGB32 row by row: loading one is a copy, where a PNG would first have
// Qt look through its image format plug-ins.
inline QString BakedFileName(const TDrawing& drawing, int ratio) {
  return QStringLiteral("%1@%2x.argb").arg(QLatin1String(drawing.Name)).arg(ratio);
}

// Draws the picture for a screen with the device pixel ratio, on a transparent ground.
QImage Draw(const TDrawing& drawing, qreal dpr);

}  // namespace kiv::gui
