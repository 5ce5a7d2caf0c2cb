#pragma once

#include <QDialog>
#include <QMargins>
#include <QString>
#include <memory>
#include <vector>

#include "MsgLayout.h"
#include "MsgTypes.h"

class QPushButton;
namespace Ui {
class TMsgBox;
}

namespace kiv {

// The program's own message dialog: one instance for the program's life, reused by every call.
// Each call sizes it to the text, gives it the requested buttons and destroys them afterwards.
class TMsgBox : public QDialog {
  Q_OBJECT

 public:
  // mainWindow is what the dialog centres over; without one it centres on the primary screen.
  explicit TMsgBox(QWidget* mainWindow);
  ~TMsgBox() override;

  // Shows the message modally and returns the result number of the button that closed it, or
  // ModalResult::Cancel (2) when the window system closed it. Lines of MsgText are separated by
  // "\r\n". An empty CaptionTitle takes the kind's caption. Buttons must hold at least one button.
  int Execute(const QString& MsgText, TMsgDlgType DlgType, const QString& CaptionTitle,
              TMsgBut Buttons, bool MsgBeep);

  // The buttons of the call under way, in creation order; emptied when the call ends.
  std::vector<QPushButton*> But;
  int ButCnt = 0;

 protected:
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void FormShow();
  QMargins FrameMargins();
  void AddButton(const TMsgButtonPlace& place);
  void DrawIcon(int icon);

  std::unique_ptr<::Ui::TMsgBox> ui;
  QWidget* MainWindow;
};

}  // namespace kiv
