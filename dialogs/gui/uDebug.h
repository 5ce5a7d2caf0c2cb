#pragma once

#include <QWidget>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "DebugText.h"

class QPlainTextEdit;
namespace Ui {
class TDebug;
}

namespace kiv {

// The debug log: a window of diagnostic lines that collects whether it is shown or not. Closing it
// only hides it; the lines stay until a double click on them or C empties the log.
class TDebug : public QWidget {
  Q_OBJECT

 public:
  explicit TDebug(QWidget* parent = nullptr);
  ~TDebug() override;

  // One ready-made line.
  void Line(const std::string& text);

  // printf-style line.
  void F(const char* fmt, ...) KIV_PRINTF(2, 3);
  void S(const std::string& text) { Line(text); }
  void D(std::int32_t value) { Line(DecLine(value)); }
  // Eight hex digits.
  void H(std::int32_t value) { Line(HexLine(value)); }
  void B(bool value) { Line(BoolLine(value)); }
  // Empties the log without writing.
  void C();
  // text: eight hex digits.
  void TH(const std::string& text, std::int32_t value) { Line(TextHexLine(text, value)); }
  // "Anzahl: <count>" and the dump rows; count -1 dumps all available bytes, and a larger count
  // than available is cut to what is there.
  void DUMP(const std::uint8_t* data, std::size_t available, int count);
  // The dump rows alone.
  void BUFF(const std::uint8_t* data, std::size_t available, int count);
  // A rule of 60 characters.
  void L(char c) { Line(RuleLine(c)); }

  // The log's lines; exposed like the window's other controls.
  QPlainTextEdit* Memo;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void MemoDblClick();

  std::unique_ptr<::Ui::TDebug> ui;
};

}  // namespace kiv
