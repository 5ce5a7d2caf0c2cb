#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "RunView.h"

namespace kiv {

// The command line's window: it prints what a technician would watch (status texts, each pin's
// result, update progress) and keeps what the JSON report needs.
class TCliView : public TRunView {
 public:
  // Running lines go to out; the update's progress always goes to standard error.
  explicit TCliView(std::ostream& out) : Out(out) {}

  void SetStatus(const std::string& text) override;
  void Pump() override {}
  void SetEnabled(TControl, bool) override {}
  void SetPinLabel(int pin, const std::string& text) override { Labels[pin] = text; }
  void SetPinIcon(int pin, int icon) override;
  void SetVersion(const std::string& text) override {
    Version = text;
    VersionHistory.push_back(text);
  }
  void SetSerial(const std::string& text) override { Serial = text; }
  void SetFirmwareLabels(const std::string& version, const std::string& info) override {
    FirmwareVersion = version;
    FirmwareInfo = info;
  }
  void SetProgressRange(int minimum, int maximum) override;
  void SetProgress(int position) override;
  int Message(const std::string& text, TMsgDlgType type, const std::string& caption,
              TMsgBut buttons, bool beep) override;
  bool LeftShiftDown() override { return Force; }
  void DebugLine(const std::string&) override {}

  bool Force = false;        // plays the left Shift key
  bool ProgressBar = false;  // draw a bar (a terminal) instead of plain lines
  std::string Status, Version = "---", Serial = "---", FirmwareVersion, FirmwareInfo;
  std::vector<std::string> VersionHistory;
  std::optional<std::string> Error;
  std::string Info;  // text of an information dialog
  std::map<int, std::string> Labels;
  std::map<int, int> Icons;

 private:
  std::ostream& Out;
  int ProgressMax = 0;
  int LastPercent = -1;
};

// "\r\n" as the dialogs show it becomes a plain line break.
std::string PlainText(const std::string& text);

}  // namespace kiv
