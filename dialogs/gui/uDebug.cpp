#include "uDebug.h"

#include <QEvent>
#include <QFont>
#include <QPlainTextEdit>
#include <cstdarg>

#include "ui_uDebug.h"

namespace kiv {

TDebug::TDebug(QWidget* parent) : QWidget(parent, Qt::Window), ui(std::make_unique<Ui::TDebug>()) {
  ui->setupUi(this);
  Memo = ui->Memo;
  // A fixed frame with a minimise button but no way to resize or maximise: the dump rows are laid
  // out for this width.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(590, 531);
  move(1237, 221);

  // The dump rows line up only in a fixed-pitch font; another monospace font of the same pixel
  // height stands in where Courier New is missing.
  QFont font(QStringLiteral("Courier New"));
  font.setStyleHint(QFont::TypeWriter);
  font.setFixedPitch(true);
  font.setPixelSize(11);
  Memo->setFont(font);

  // The double click is taken from the viewport, where the memo itself would select a word.
  Memo->viewport()->installEventFilter(this);
}

TDebug::~TDebug() = default;

void TDebug::Line(const std::string& text) {
  Memo->appendPlainText(QString::fromStdString(text));
}

void TDebug::F(const char* fmt, ...) {
  std::va_list args;
  va_start(args, fmt);
  std::string text = FormatLineV(fmt, args);
  va_end(args);
  Line(text);
}

void TDebug::C() {
  Memo->clear();
}

void TDebug::DUMP(const std::uint8_t* data, std::size_t available, int count) {
  for (const std::string& line : DumpLines(data, available, count))
    Line(line);
}

void TDebug::BUFF(const std::uint8_t* data, std::size_t available, int count) {
  for (const std::string& line : BuffLines(data, available, count))
    Line(line);
}

void TDebug::MemoDblClick() {
  C();
}

bool TDebug::eventFilter(QObject* watched, QEvent* event) {
  if (watched == Memo->viewport() && event->type() == QEvent::MouseButtonDblClick) {
    MemoDblClick();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace kiv
