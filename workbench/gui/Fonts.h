#pragma once

#include <QFont>
#include <QString>

namespace kiv::gui {

// The window was designed with fonts given by family and character height in pixels ("height
// -11" is 11 here). A family that is not installed gives way to the platform's sans-serif font
// of the same height, so the fixed control sizes still hold the texts.
QFont PixelFont(const QString& family, int pixelHeight, bool bold = false);

}  // namespace kiv::gui
