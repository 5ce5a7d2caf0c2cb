/*
 * Stands in for the window during a run: each call stores the latest state, and most also append
 * to a history, so a test can check both what is shown and how it came about. Log gives the order
 * between different kinds of calls. The two hooks run inside the call that triggers them, letting
 * a test act in the middle of a run. Nothing is locked, so run and test must not touch the view at
 * the same time from different threads.
 */
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "RunView.h"

namespace kiv::test {

// A run view that remembers what a window would show and logs every call in order.
class TRecordingView : public TRunView {
 public:
  void SetStatus(const std::string& text) override {
    Status = text;
    StatusHistory.push_back(text);
    Log.push_back("status " + text);
  }
  void Pump() override {
    ++Pumps;
    Log.push_back("pump");
    // The hook comes after the count and the log entry, so it can read Pumps to act on, say, the
    // third pump.
    if (OnPump) OnPump();
  }
  void SetEnabled(TControl c, bool on) override {
    Enabled[c] = on;
    Log.push_back(std::string(on ? "enable " : "disable ") + Name(c));
  }
  void SetPinLabel(int pin, const std::string& text) override {
    Labels[pin] = text;
    Log.push_back("label " + std::to_string(pin) + " " + text);
  }
  void SetPinIcon(int pin, int icon) override {
    Icons[pin] = icon;
    Log.push_back("icon " + std::to_string(pin) + " " + std::to_string(icon));
  }
  void SetVersion(const std::string& text) override { Version = text; }
  void SetSerial(const std::string& text) override { Serial = text; }
  void SetFirmwareLabels(const std::string& v, const std::string& info) override {
    FirmwareVersion = v;
    FirmwareInfo = info;
  }
  void SetProgressRange(int minimum, int maximum) override {
    ProgressMin = minimum;
    ProgressMax = maximum;
    Log.push_back("range " + std::to_string(minimum) + " " + std::to_string(maximum));
  }
  // Positions go to ProgressHistory alone; Log holds no entry that would place them among the
  // other calls.
  void SetProgress(int position) override {
    Progress = position;
    ProgressHistory.push_back(position);
  }
  // Status is copied into the entry, keeping the text that stood behind the dialog even after
  // later SetStatus calls. The entry is stored before OnMessage runs, so the hook finds its own
  // message in Messages.back().
  int Message(const std::string& text, TMsgDlgType type, const std::string& caption,
              TMsgBut buttons, bool beep) override {
    Messages.push_back({text, type, caption, buttons, beep, Status});
    Log.push_back("message " + caption);
    if (OnMessage) OnMessage();
    return 2;
  }
  void DebugLine(const std::string& line) override { Debug.push_back(line); }

  static const char* Name(TControl c) {
    switch (c) {
      case TControl::butStart:
        return "butStart";
      case TControl::cbPort:
        return "cbPort";
      case TControl::cbPower:
        return "cbPower";
      case TControl::ButExit:
        return "ButExit";
    }
    return "";
  }
  bool AllEnabled() const {
    // A control that SetEnabled was never called for counts as disabled, so a fresh view answers
    // false.
    for (TControl c : {TControl::butStart, TControl::cbPort, TControl::cbPower, TControl::ButExit})
      if (auto it = Enabled.find(c); it == Enabled.end() || !it->second) return false;
    return true;
  }

  struct TMessage {
    std::string Text;
    TMsgDlgType Type;
    std::string Caption;
    TMsgBut Buttons;
    bool Beep;
    std::string StatusWhileShown;
  };

  std::string Status, Version = "---", Serial = "---", FirmwareVersion, FirmwareInfo;
  std::vector<std::string> StatusHistory, Log, Debug;
  std::map<TControl, bool> Enabled;
  std::map<int, std::string> Labels;
  std::map<int, int> Icons;
  std::vector<TMessage> Messages;
  int Pumps = 0, Progress = 0, ProgressMin = 0, ProgressMax = 100;
  std::vector<int> ProgressHistory;
  bool LeftShift = false;  // what the window's left Shift key says when the run asks
  std::function<void()> OnPump;
  std::function<void()> OnMessage;  // while the dialog is open: the technician reads it
};

}  // namespace kiv::test
