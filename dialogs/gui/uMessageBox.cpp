#include "uMessageBox.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QKeyEvent>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QSvgRenderer>
#include <QWindow>
#include <algorithm>

#include "ErrorTone.h"
#include "ui_uMessageBox.h"

// Resources of a static library must be registered by hand; outside any namespace, as Qt needs.
static void InitMsgIcons() {
  Q_INIT_RESOURCE(msgicons);
}

namespace kiv {

namespace {

// In the order of IconIndex.
const char* const kIconFiles[] = {
    ":/dialogs/icons/warning.svg",
    ":/dialogs/icons/error.svg",
    ":/dialogs/icons/information.svg",
    ":/dialogs/icons/confirmation.svg",
};

// The designed fonts are Windows fonts; where they are missing the style hint picks the
// platform's font of the same kind, and the pixel height keeps the layout's proportions.
QFont PixelFont(const QString& family, int pixels) {
  QFont font(family);
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(pixels);
  return font;
}

}  // namespace

TMsgBox::TMsgBox(QWidget* mainWindow)
    : QDialog(mainWindow), ui(std::make_unique<Ui::TMsgBox>()), MainWindow(mainWindow) {
  InitMsgIcons();
  ui->setupUi(this);
  // A small tool window with a caption bar only: no system menu and no caption buttons, so the
  // buttons of the call are the only way out (apart from the window system's close command).
  setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  setFont(PixelFont(QStringLiteral("MS Sans Serif"), 11));
  ui->InfoLabel->setFont(PixelFont(QStringLiteral("Verdana"), 11));
}

TMsgBox::~TMsgBox() = default;

int TMsgBox::Execute(const QString& MsgText, TMsgDlgType DlgType, const QString& CaptionTitle,
                     TMsgBut Buttons, bool MsgBeep) {
  const int icon = IconIndex(DlgType);
  ui->Img->setVisible(icon >= 0);
  DrawIcon(icon);
  setWindowTitle(CaptionTitle.isEmpty() ? QString::fromStdString(DefaultCaption(DlgType))
                                        : CaptionTitle);

  QString text = MsgText;
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  ui->InfoLabel->setText(text);
  ui->InfoLabel->adjustSize();

  const TMsgLayout layout =
      LayoutMessage(icon >= 0, ui->InfoLabel->width(), ui->InfoLabel->height(), Buttons);
  ui->InfoLabel->move(layout.LabelLeft, kMsgLabelTop);

  // The layout speaks of the outer size, frame included, while Qt sizes the client area.
  const QMargins frame = FrameMargins();
  setFixedSize(layout.OuterWidth - frame.left() - frame.right(),
               layout.OuterHeight - frame.top() - frame.bottom());

  ButCnt = 0;
  But.clear();
  for (const TMsgButtonPlace& place : layout.Buttons)
    AddButton(place);

  QScreen* screen = MainWindow ? MainWindow->screen() : QGuiApplication::primaryScreen();
  const QRect over = MainWindow ? MainWindow->frameGeometry()
                     : screen   ? screen->availableGeometry()
                                : QRect();
  const QRect desktop = screen ? screen->virtualGeometry() : QRect();
  const TMsgPoint at = CentreOver({over.x(), over.y(), over.width(), over.height()},
                                  layout.OuterWidth, layout.OuterHeight, desktop.x(), desktop.y());
  move(at.X, at.Y);

  if (MsgBeep && !SoundErrorTone()) QApplication::beep();

  // A loop ended from outside (the program quitting) leaves the result at 0: that counts as
  // closed, like the window system's close command.
  const int result = exec();

  for (QPushButton* button : But)
    delete button;
  But.clear();
  ButCnt = 0;
  return result == 0 ? ModalResult::Cancel : result;
}

QMargins TMsgBox::FrameMargins() {
  // Most platforms know the frame once the native window exists. Some window managers tell it only
  // after the first showing; until then the dialog comes out one frame larger.
  winId();
  return windowHandle() ? windowHandle()->frameMargins() : QMargins();
}

void TMsgBox::AddButton(const TMsgButtonPlace& place) {
  ++ButCnt;
  auto* button = new QPushButton(QString::fromStdString(place.Caption), this);
  But.push_back(button);
  button->setObjectName(QString::fromStdString(place.Name));
  button->setGeometry(place.Bounds.Left, place.Bounds.Top, place.Bounds.Width, place.Bounds.Height);
  // No default button: Enter acts on whichever button has the focus (keyPressEvent), and no
  // button is drawn as the default.
  button->setAutoDefault(false);
  button->setDefault(false);
  const int result = place.Result;
  connect(button, &QPushButton::clicked, this, [this, result] { done(result); });
  button->show();
}

void TMsgBox::DrawIcon(int icon) {
  // Drawn at the screen's pixel density so the artwork stays sharp on scaled displays.
  const qreal ratio = devicePixelRatioF();
  QPixmap picture(QSize(kMsgImgSize, kMsgImgSize) * ratio);
  picture.setDevicePixelRatio(ratio);
  // A white ground first, so nothing of the previous call's icon survives.
  picture.fill(Qt::white);
  if (icon >= 0) {
    QPainter painter(&picture);
    QSvgRenderer(QString::fromLatin1(kIconFiles[icon]))
        .render(&painter, QRectF(0, 0, kMsgImgSize, kMsgImgSize));
  }
  // White is the picture's see-through colour: the dialog's face shows around the artwork.
  picture.setMask(picture.createMaskFromColor(Qt::white));
  ui->Img->setPixmap(picture);
}

void TMsgBox::FormShow() {
  if (!But.empty()) But.front()->setFocus();
}

void TMsgBox::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  FormShow();
}

void TMsgBox::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Escape:
      // There is no cancel button, so Escape leaves the message standing.
      event->accept();
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter: {
      // The buttons ignore Enter once they are not auto-default; it reaches us instead.
      auto* button = qobject_cast<QPushButton*>(focusWidget());
      if (button && std::find(But.begin(), But.end(), button) != But.end()) {
        event->accept();
        button->click();
        return;
      }
      break;
    }
    default:
      break;
  }
  QDialog::keyPressEvent(event);
}

void TMsgBox::closeEvent(QCloseEvent* event) {
  // The window system's close answers like "Schließen", so callers need no result of their own.
  if (isVisible()) done(ModalResult::Cancel);
  event->accept();
}

}  // namespace kiv
