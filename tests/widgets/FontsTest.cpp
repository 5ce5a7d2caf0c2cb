/*
 * Checks that PixelFont keeps an installed family and replaces an unknown one with the system's
 * general font, at the asked pixel height either way.
 */
#include "Fonts.h"

#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontInfo>

#include "QtApp.h"

namespace kiv::gui {
namespace {

TEST(PixelFont, KeepsHeightAndFallsBackToSans) {
  const QString installed = QFontDatabase::families().value(0);
  ASSERT_FALSE(installed.isEmpty());
  const QString sans = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
  const struct {
    QString Family;
    QString Expected;
  } cases[] = {{installed, installed}, {"No Such Family 4262315", sans}};
  for (const auto& c : cases) {
    const QFont font = PixelFont(c.Family, 13, true);
    EXPECT_EQ(font.family(), c.Expected) << c.Family.toStdString();
    EXPECT_EQ(font.pixelSize(), 13);
    EXPECT_TRUE(font.bold());
    // QFontInfo tells what Qt really matched, where QFont only repeats the request.
    EXPECT_EQ(QFontInfo(font).pixelSize(), 13);
  }
}

}  // namespace
}  // namespace kiv::gui
