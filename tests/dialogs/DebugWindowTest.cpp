/*
 * Checks the TDebug log window: its fixed look, the line each write call adds, and how it empties.
 * Every test builds its own window, and those that write read the memo back as a list of lines.
 * Writing has to work while the window is hidden, shown or closed.
 */
#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <cstdint>

#include "uDebug.h"

using namespace kiv;

namespace {

// An empty text would split into one empty string, so it is mapped to an empty list here.
QStringList Lines(const TDebug& log) {
  const QString text = log.Memo->toPlainText();
  return text.isEmpty() ? QStringList() : text.split('\n');
}

}  // namespace

TEST(TDebug, AsDesigned) {
  TDebug log;
  EXPECT_EQ(log.windowTitle(), "Debug");
  EXPECT_EQ(log.size(), QSize(590, 531));
  EXPECT_EQ(log.minimumSize(), log.maximumSize()) << "not resizable";
  EXPECT_EQ(log.pos(), QPoint(1237, 221));
  EXPECT_TRUE(log.Memo->isReadOnly());
  EXPECT_EQ(log.Memo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  EXPECT_EQ(log.Memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(log.Memo->font().pixelSize(), 11);
  EXPECT_FALSE(log.isVisible()) << "created hidden";
}

TEST(TDebug, Operations) {
  TDebug log;
  const std::uint8_t answer[] = {0x41, 0x00, 0x7E};
  log.S("start");
  log.F("v%1d.%1d", 4, 7);
  log.D(-1265);
  log.H(-1);
  log.B(true);
  log.TH("Key", 0xBEEF);
  log.L('-');
  // The limit of -1 shows all three bytes, while BUFF below is limited to 1. In the text column
  // 0x7E is expected as a dot, just like 0x00.
  log.DUMP(answer, sizeof answer, -1);
  log.BUFF(answer, sizeof answer, 1);
  log.Line("ready");
  const QStringList expected = {
      "start",
      "v4.7",
      "-1265",
      "FFFFFFFF",
      "TRUE",
      "Key: 0000BEEF",
      QString(60, '-'),
      "Anzahl: 3",
      "0000:  41 00 7E .. .. .. .. .. .. .. .. .. .. .. .. ..  A..",
      "0000:  41 .. .. .. .. .. .. .. .. .. .. .. .. .. .. ..  A",
      "ready",
  };
  EXPECT_EQ(Lines(log), expected);

  log.C();
  EXPECT_TRUE(Lines(log).isEmpty());
  log.S("again");
  EXPECT_EQ(Lines(log), QStringList{"again"});
}

TEST(TDebug, DoubleClickEmptiesTheLog) {
  TDebug log;
  log.show();
  log.S("one");
  log.S("two");
  // A scroll area takes its mouse events on the viewport, so the click goes there.
  QTest::mouseDClick(log.Memo->viewport(), Qt::LeftButton);
  EXPECT_TRUE(Lines(log).isEmpty());
  log.S("three");
  EXPECT_EQ(Lines(log), QStringList{"three"});
}

TEST(TDebug, ClosingHidesAndWritesGoOn) {
  TDebug log;
  log.S("while hidden");
  log.show();
  EXPECT_TRUE(log.isVisible());
  EXPECT_TRUE(log.close());
  EXPECT_FALSE(log.isVisible());
  log.D(1265);
  EXPECT_EQ(Lines(log), (QStringList{"while hidden", "1265"}));
}
