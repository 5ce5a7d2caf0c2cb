#pragma once

#include <QComboBox>

namespace kiv::gui {

// A drop-down list that says when its list is about to open, before the items are shown, so
// they can be refreshed first.
class TDropDownBox : public QComboBox {
  Q_OBJECT
 public:
  using QComboBox::QComboBox;

  void showPopup() override {
    emit DropDown();
    QComboBox::showPopup();
  }

 signals:
  void DropDown();
};

}  // namespace kiv::gui
