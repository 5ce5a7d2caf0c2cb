#pragma once

#include <map>
#include <ostream>
#include <string>

#include "RunView.h"

namespace kiv {

// The command line's window: it prints what a technician would watch (status texts, each pin's
// result, update progress). What the run established comes from its outcome, not from here.
class TCliView : public TRunView {
 public:
  // Running lines go to out; the update's progress always goes to standard error.
  explicit TCliView(std::ostream& out) : Out(out) {}

  void SetStatus(const std::string& text) override;
  void Pump() override {}
  void SetEnabled(TControl, bool) override {}
  void SetPinLabel(int pin, const std::string& text) override { Labels[pin] = text; }
  void SetPinIcon(int pin, int icon) override;
  void SetVersion(const std::string&) override {}
  void SetSerial(const std::string&) override {}
  void SetFirmwareLabels(const std::string&, const std::string&) override {}
  void SetProgressRange(int minimum, int maximum) override;
  void SetProgress(int position) override;
  int Message(const std::string& text, TMsgDlgType type, const std::string& caption,
              TMsgBut buttons, bool beep) override;
  bool LeftShiftDown() override { return Force; }
  void DebugLine(const std::string&) override {}

  bool Force = false;        // plays the left Shift key
  bool ProgressBar = false;  // draw a bar (a terminal) instead of plain lines

 private:
  std::ostream& Out;
  std::map<int, std::string> Labels;  // a failed pin's line shows its readings
  int ProgressMax = 0;
  int LastPercent = -1;
};

}  // namespace kiv
