#pragma once

#include <QImage>
#include <QPixmap>

#include "Drawings.h"

namespace kiv::gui {

// The window's pictures, drawn for a screen with the given device pixel ratio so they stay
// sharp at any scaling. Sizes are in device-independent pixels.

// The target connector, 111 x 204.
QPixmap ConnectorPicture(qreal dpr);
// The supply switch setting, 63 x 45: 0 all switches off, 1 switch 1 on. Null for other numbers.
QPixmap SwitchPicture(int index, qreal dpr);
// The result icons, 24 x 24, on a transparent ground: 0 and 1 magnifying glass, 2 check mark,
// 3 cross, 4 and 5 magnifying glass with the digit 1 or 2. Null for other numbers.
QPixmap ResultIcon(int index, qreal dpr);

// The picture the build drew beforehand for the ratio (one of BakedRatios); null if there is none.
QImage BakedPicture(const TDrawing& drawing, int ratio);

}  // namespace kiv::gui
