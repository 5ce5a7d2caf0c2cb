/*
 * Supplies the window's pictures by name, preferring pixels baked at build time and otherwise
 * having Draw render the artwork. The public functions check the index and pass a name to Picture,
 * which tries BakedPicture when the ratio matches exactly.
 */
#include "Artwork.h"

#include <QResource>
#include <QString>
#include <algorithm>
#include <cstring>

#include "Drawings.h"

// The pictures drawn beforehand are resources of this static library; they must be registered by
// name.
static void RegisterBaked() {
  // Q_INIT_RESOURCE cannot be used inside a namespace, hence this global helper.
  Q_INIT_RESOURCE(baked);
}

namespace kiv::gui {

QImage BakedPicture(const TDrawing& drawing, int ratio) {
  static const bool registered = (RegisterBaked(), true);
  (void)registered;
  const QByteArray pixels =
      QResource(QStringLiteral(":/kiv/baked/") + BakedFileName(drawing, ratio)).uncompressedData();
  QImage image(drawing.Width * ratio, drawing.Height * ratio, QImage::Format_ARGB32_Premultiplied);
  // The byte count must match exactly before the copy: the connector at ratio 2 needs 222 x 408 x
  // 4 = 362304 bytes. A missing resource yields none and so a null image.
  if (image.isNull() || pixels.size() != image.sizeInBytes()) return {};
  std::memcpy(image.bits(), pixels.constData(), static_cast<std::size_t>(pixels.size()));
  image.setDevicePixelRatio(ratio);
  return image;
}

namespace {

QPixmap Picture(const char* name, qreal dpr) {
  const auto* drawing =
      std::find_if(std::begin(Drawings), std::end(Drawings),
                   [name](const TDrawing& d) { return !std::strcmp(d.Name, name); });
  if (drawing == std::end(Drawings)) return {};
  for (const int ratio : BakedRatios) {
    // A ratio of 1.5 matches no baked size and is drawn below, as is a picture whose baked pixels
    // fail to load.
    if (dpr != ratio) continue;
    const QPixmap baked = QPixmap::fromImage(BakedPicture(*drawing, ratio));
    if (baked.isNull()) break;
    return baked;
  }
  return QPixmap::fromImage(Draw(*drawing, dpr));
}

}  // namespace

QPixmap ConnectorPicture(qreal dpr) {
  return Picture("connector", dpr);
}

QPixmap SwitchPicture(int index, qreal dpr) {
  if (index < 0 || index > 1) return {};
  return Picture(index == 0 ? "switch0" : "switch1", dpr);
}

QPixmap ResultIcon(int index, qreal dpr) {
  if (index < 0 || index > 5) return {};
  static const char* const names[] = {"icon0", "icon1", "icon2", "icon3", "icon4", "icon5"};
  return Picture(names[index], dpr);
}

}  // namespace kiv::gui
