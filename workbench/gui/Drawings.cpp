#include "Drawings.h"

#include <QPainter>
#include <QSvgRenderer>

// The artwork lives in a static library; its resources must be registered by name.
static void RegisterArtwork() {
  Q_INIT_RESOURCE(kiv);
}

namespace kiv::gui {

QImage Draw(const TDrawing& drawing, qreal dpr) {
  static const bool registered = (RegisterArtwork(), true);
  (void)registered;
  const QSize size(drawing.Width, drawing.Height);
  QSvgRenderer svg(QStringLiteral(":/kiv/pictures/%1.svg").arg(QLatin1String(drawing.Name)));
  QImage image(size * dpr, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(dpr);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  svg.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
  return image;
}

}  // namespace kiv::gui
