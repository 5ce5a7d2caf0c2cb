#include "Artwork.h"

#include <QPainter>
#include <QString>
#include <QSvgRenderer>

// The pictures live in a static library; its resources must be registered by name.
static void RegisterPictures() {
  Q_INIT_RESOURCE(kiv);
}

namespace kiv::gui {

namespace {

QPixmap Render(const QString& name, QSize size, qreal dpr) {
  static const bool registered = (RegisterPictures(), true);
  (void)registered;
  QSvgRenderer svg(QStringLiteral(":/kiv/pictures/%1.svg").arg(name));
  QPixmap pixmap(size * dpr);
  pixmap.setDevicePixelRatio(dpr);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  svg.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
  return pixmap;
}

}  // namespace

QPixmap ConnectorPicture(qreal dpr) {
  return Render("connector", {111, 204}, dpr);
}

QPixmap SwitchPicture(int index, qreal dpr) {
  if (index < 0 || index > 1) return {};
  return Render(QStringLiteral("switch%1").arg(index), {63, 45}, dpr);
}

QPixmap ResultIcon(int index, qreal dpr) {
  if (index < 0 || index > 5) return {};
  return Render(QStringLiteral("icon%1").arg(index), {24, 24}, dpr);
}

}  // namespace kiv::gui
