/*
 * Builds fonts sized in pixels rather than points, so the screen's DPI setting does not change the
 * height asked for.
 */
#include "Fonts.h"

#include <QFontDatabase>

namespace kiv::gui {

QFont PixelFont(const QString& family, int pixelHeight, bool bold) {
  QFont font(QFontDatabase::hasFamily(family)
                 ? family
                 : QFontDatabase::systemFont(QFontDatabase::GeneralFont).family());
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(pixelHeight);
  font.setBold(bold);
  return font;
}

}  // namespace kiv::gui
