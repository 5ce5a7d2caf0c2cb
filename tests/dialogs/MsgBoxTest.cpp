/*
 * Runs the real TMsgBox dialog and checks its look, size, buttons, keyboard handling and results.
 * Execute blocks in a modal loop, so each test hands its checks and clicks to a helper that runs
 * them from a timer inside that loop. The checks find widgets by object name or through the box's
 * button list, which is filled only while a call runs. Several tests reuse one box for many calls,
 * which also shows that nothing is carried over from the call before.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>
#include <ostream>
#include <vector>

#include "uMessageBox.h"

using namespace kiv;

// Readable failures for the geometry checks.
void PrintTo(const QSize& s, std::ostream* os) {
  *os << s.width() << "x" << s.height();
}
void PrintTo(const QPoint& p, std::ostream* os) {
  *os << "(" << p.x() << ", " << p.y() << ")";
}
void PrintTo(const QRect& r, std::ostream* os) {
  *os << "(" << r.x() << ", " << r.y() << ") " << r.width() << "x" << r.height();
}

namespace {

// Differs from all button results used here (1, 2, 3, 5, 6 and 7), so it cannot be taken for an
// answer.
constexpr int kStillOpen = -99;

// Runs Execute with act called on the open dialog from inside its modal loop. A dialog that act
// leaves open is ended with kStillOpen, so a fault shows as a wrong result instead of a hang.
int ExecuteWith(TMsgBox& box, const std::function<void()>& act, const QString& text,
                TMsgDlgType type, const QString& caption, TMsgBut buttons) {
  // The timer fires once Execute spins its event loop. Capturing by reference is sound because
  // Execute does not return before the dialog has ended, so the locals are still alive.
  QTimer::singleShot(0, &box, [&] {
    act();
    if (box.isVisible()) box.done(kStillOpen);
  });
  return box.Execute(text, type, caption, buttons, false);
}

QPushButton* Button(TMsgBox& box, const char* name) {
  return box.findChild<QPushButton*>(QString::fromLatin1(name));
}

// Outer size as the layout means it, whatever frame the platform draws.
QSize Outer(const TMsgBox& box) {
  return box.frameGeometry().size();
}

}  // namespace

TEST(TMsgBox, ErrorWithCloseButton) {
  TMsgBox box(nullptr);
  // A failing ASSERT leaves only the lambda, and a lambda that never ran would fail nothing, so
  // this flag proves that the checks were reached.
  bool checked = false;
  const int result = ExecuteWith(
      box,
      [&] {
        checked = true;
        EXPECT_EQ(box.windowTitle(), "Error");
        ASSERT_EQ(box.ButCnt, 1);
        ASSERT_EQ(box.But.size(), 1u);
        QPushButton* but1 = Button(box, "But1");
        ASSERT_EQ(but1, box.But[0]);
        EXPECT_EQ(but1->text(), QString::fromUtf8("Schlie\u00dfen"));
        EXPECT_EQ(box.focusWidget(), but1);
        // With no default button, Enter has to act through the focus; the Keyboard test relies on
        // this.
        EXPECT_FALSE(but1->isDefault());
        EXPECT_FALSE(but1->autoDefault());
        EXPECT_EQ(Outer(box), QSize(280, 120));
        // Left is 280 / 2 - 37 = 103, with 37 as half of the 75 px button rounded down; top is 120
        // - 60 = 60.
        EXPECT_EQ(but1->geometry(), QRect(103, 60, 75, 25));

        auto* img = box.findChild<QLabel*>("Img");
        ASSERT_TRUE(img && img->isVisible());
        const QImage picture = img->pixmap().toImage();
        const qreal ratio = img->pixmap().devicePixelRatio();
        // The image is in device pixels while the point is in logical ones, hence the factor: at
        // ratio 2 the pixel read is (32, 10).
        const QColor disc = picture.pixelColor(QPoint(16, 5) * ratio);
        EXPECT_GT(disc.red(), 150) << "red disc from the icon resource";
        EXPECT_LT(disc.green(), 110);
        EXPECT_EQ(picture.pixelColor(0, 0).alpha(), 0) << "white ground shows the dialog through";
        but1->click();
      },
      "Port not found\r\nPort nicht gefunden", mtError, "Error", MsgBut(mbClose));
  EXPECT_TRUE(checked);
  EXPECT_EQ(result, 2);
}

TEST(TMsgBox, CaptionIconAndLabelPerKind) {
  struct Case {
    TMsgDlgType Type;
    const char* Caption;  // passed
    const char* Shown;
    bool Icon;
    int LabelLeft;
  };
  // An empty caption falls back to the one for the kind, and a passed caption wins. Without an
  // icon the label moves from 68 to 20.
  const Case cases[] = {
      {mtWarning, "", "Warning", true, 68},
      {mtConfirmation, "", "Confirmation", true, 68},
      {mtInformation, "INFO", "INFO", true, 68},
      {mtCustom, "", "Message", false, 20},
  };
  TMsgBox box(nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Shown);
    ExecuteWith(
        box,
        [&] {
          EXPECT_EQ(box.windowTitle(), c.Shown);
          EXPECT_EQ(box.findChild<QLabel*>("Img")->isVisible(), c.Icon);
          const QLabel* label = box.findChild<QLabel*>("InfoLabel");
          EXPECT_EQ(label->pos(), QPoint(c.LabelLeft, 8));
          // The CR LF pairs of the passed text arrive in the label as plain line feeds.
          EXPECT_EQ(label->text(), "first line\nsecond line");
          box.But[0]->click();
        },
        "first line\r\nsecond line", c.Type, c.Caption, MsgBut(mbClose));
  }
}

TEST(TMsgBox, SizeFollowsTheLabel) {
  struct Case {
    const char* What;
    TMsgDlgType Type;
    QString Text;
    // With an icon this is 68 on the left plus 20 on the right, 88; without one it is 20 + 20 =
    // 40.
    int Margin;  // outer width minus label width, when the label is the wider
  };
  const QString longLine(120, QChar('W'));
  const Case cases[] = {
      {"long line with icon", mtError, longLine, 88},
      {"long line without icon", mtCustom, longLine, 40},
  };
  TMsgBox box(nullptr);
  // A first call lets the window system report its frame; the frame is part of the outer size.
  ExecuteWith(
      box, [&] { box.But[0]->click(); }, "", mtError, "", MsgBut(mbClose));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    ExecuteWith(
        box,
        [&] {
          const QLabel* label = box.findChild<QLabel*>("InfoLabel");
          const QSize outer = Outer(box);
          EXPECT_EQ(outer.width(), label->width() + c.Margin);
          EXPECT_EQ(outer.height(), 120);
          EXPECT_EQ(box.But[0]->x(), outer.width() / 2 - 37) << "row centred on the new width";
          box.But[0]->click();
        },
        c.Text, c.Type, "", MsgBut(mbClose));
  }
  const QString fourLines = "1\r\n2\r\n3\r\n4";
  ExecuteWith(
      box,
      [&] {
        const int labelHeight = box.findChild<QLabel*>("InfoLabel")->height();
        // Measured from the label, since the line height depends on the font. A label 52 px high
        // gives 127, and anything up to 45 px stays at 120.
        EXPECT_EQ(Outer(box).height(), std::max(labelHeight + 75, 120));
        EXPECT_EQ(box.But[0]->y(), Outer(box).height() - 60);
        box.But[0]->click();
      },
      fourLines, mtInformation, "", MsgBut(mbClose));
}

TEST(TMsgBox, AllSixButtons) {
  TMsgBox box(nullptr);
  const int result = ExecuteWith(
      box,
      [&] {
        const char* captions[] = {"Schlie\u00dfen", "Ja", "Nein", "Ok", "Ignorieren", "Abbruch"};
        ASSERT_EQ(box.But.size(), 6u);
        for (int k = 0; k < 6; ++k) {
          QPushButton* b = box.But[k];
          EXPECT_EQ(b->objectName(), QString("But%1").arg(k + 1));
          EXPECT_EQ(b->text(), QString::fromUtf8(captions[k]));
          // Six buttons of 75 px with 10 px gaps make a row of 500. Centred on 280 it starts at
          // 140 - 250 = -110, and each next button is 85 further right, so the outer ones lie
          // beyond the dialog's edges.
          EXPECT_EQ(b->geometry(), QRect(-110 + 85 * k, 60, 75, 25));
        }
        EXPECT_EQ(Outer(box).width(), 280) << "the buttons do not widen the dialog";
        EXPECT_EQ(box.focusWidget(), box.But[0]);
        box.But[5]->click();
      },
      "?", mtConfirmation, "", 0x3F);
  EXPECT_EQ(result, 3);
}

TEST(TMsgBox, ButtonsLiveForOneCall) {
  TMsgBox box(nullptr);
  const int first = ExecuteWith(
      box, [&] { Button(box, "But2")->click(); }, "?", mtConfirmation, "",
      MsgBut(mbYes) | MsgBut(mbNo));
  EXPECT_EQ(first, 7);
  // The buttons must be gone when Execute returns. A leftover But1 would share its name with the
  // next call's first button, and a lookup by name could find the wrong one.
  EXPECT_TRUE(box.findChildren<QPushButton*>().isEmpty());
  EXPECT_TRUE(box.But.empty());

  const int second = ExecuteWith(
      box,
      [&] {
        const QList<QPushButton*> buttons = box.findChildren<QPushButton*>();
        ASSERT_EQ(buttons.size(), 1);
        EXPECT_EQ(buttons[0]->objectName(), "But1");
        EXPECT_EQ(buttons[0]->text(), "Ok");
        EXPECT_FALSE(box.findChild<QLabel*>("Img")->isVisible());
        buttons[0]->click();
      },
      "done", mtCustom, "", MsgBut(mbOK));
  EXPECT_EQ(second, 1);
}

TEST(TMsgBox, Keyboard) {
  struct Case {
    const char* What;
    std::vector<Qt::Key> Keys;
    int Result;
  };
  // Focus starts on the first button, Ja with result 6, and Tab moves it to Nein with 7. Escape
  // alone leaves the dialog open, so the helper ends it with kStillOpen.
  const Case cases[] = {
      {"Return presses the focused button", {Qt::Key_Return}, 6},
      {"keypad Enter likewise", {Qt::Key_Enter}, 6},
      {"space likewise", {Qt::Key_Space}, 6},
      {"Enter follows the focus, there is no default button", {Qt::Key_Tab, Qt::Key_Return}, 7},
      {"Escape does not close", {Qt::Key_Escape}, kStillOpen},
      {"after Escape the dialog still answers", {Qt::Key_Escape, Qt::Key_Return}, 6},
  };
  TMsgBox box(nullptr);
  for (const Case& c : cases) {
    const int result = ExecuteWith(
        box,
        [&] {
          for (Qt::Key key : c.Keys) {
            // An earlier key may already have ended the dialog, and then there is nothing left to
            // send the next one to.
            if (box.isVisible()) QTest::keyClick(box.focusWidget(), key);
          }
        },
        "?", mtConfirmation, "", MsgBut(mbYes) | MsgBut(mbNo));
    EXPECT_EQ(result, c.Result) << c.What;
  }
}

TEST(TMsgBox, WindowCloseAnswersTwo) {
  TMsgBox box(nullptr);
  // Closing the window gives 2, the same result as the Schließen button, although only Ja and Nein
  // are offered.
  EXPECT_EQ(ExecuteWith(
                box, [&] { box.close(); }, "?", mtConfirmation, "", MsgBut(mbYes) | MsgBut(mbNo)),
            2);
  EXPECT_TRUE(box.findChildren<QPushButton*>().isEmpty());
}

TEST(TMsgBox, CentredOverTheMainWindow) {
  QWidget main;
  main.setGeometry(40, 30, 600, 400);
  main.show();
  TMsgBox box(&main);
  ExecuteWith(
      box,
      [&] {
        const QRect over = main.frameGeometry();
        // Computed from the actual frame, which may be larger than the 600 x 400 set above.
        // Without any frame the offsets are 160 and 140.
        EXPECT_EQ(box.frameGeometry().topLeft(), QPoint(over.x() + (over.width() - 280) / 2,
                                                        over.y() + (over.height() - 120) / 2));
        box.But[0]->click();
      },
      "", mtInformation, "", MsgBut(mbClose));
}
