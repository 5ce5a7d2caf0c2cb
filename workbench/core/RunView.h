#pragma once

#include <cstdint>
#include <string>

#include "MsgTypes.h"

namespace kiv {

// The controls that a run disables while it is under way.
enum class TControl { butStart, cbPort, cbPower, ButExit };

// The workbench window's widgets as a run drives them, through TWindowAdapter: the main window
// implements it, and so do the tests that check the window's sequence. One thread: the runs
// block, and Pump lets pending window events through.
class TRunView {
 public:
  virtual ~TRunView() = default;

  // Text of the status bar's panel.
  virtual void SetStatus(const std::string& text) = 0;
  // Processes pending window events; other handlers of the window may run meanwhile.
  virtual void Pump() = 0;
  virtual void SetEnabled(TControl control, bool enabled) = 0;

  // Pin label and result image of the TEST tab (pins 1, 2, 3, 4, 5, 7, 9 and 10).
  virtual void SetPinLabel(int pin, const std::string& text) = 0;
  // Shows icon 1 to 5 in the pin's image on a white ground; any other index hides the image.
  virtual void SetPinIcon(int pin, int icon) = 0;

  // Footer values.
  virtual void SetVersion(const std::string& text) = 0;
  virtual void SetSerial(const std::string& text) = 0;

  // The UPDATE tab.
  virtual void SetFirmwareLabels(const std::string& version, const std::string& info) = 0;
  virtual void SetProgressRange(int minimum, int maximum) = 0;
  virtual void SetProgress(int position) = 0;

  // The message dialog, modal; returns the result number of the button that closed it.
  virtual int Message(const std::string& text, TMsgDlgType type, const std::string& caption,
                      TMsgBut buttons, bool beep) = 0;

  // One line for the debug log.
  virtual void DebugLine(const std::string& line) = 0;
};

}  // namespace kiv
