#pragma once

#include <QMainWindow>
#include <QPixmap>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "IniFile.h"
#include "PortList.h"
#include "RunRecorder.h"
#include "RunView.h"
#include "Workbench.h"

class QLabel;

namespace kiv {

class TDebug;
class TMsgBox;

namespace Ui {
class TMain;
}

// The workbench window: port and supply choice, the TEST and UPDATE tabs, and what the runs
// show. The runs themselves live in TWorkbench and see this window only as their TRunView.
class TMain : public QMainWindow, public TRunView {
  Q_OBJECT

 public:
  // Where the port names come from; nullopt keeps the items the port box has.
  using TPortSource = std::function<std::optional<std::vector<std::string>>()>;

  // Creates the window (its creation step runs now). settingsFile empty: "Kiv-Tool.ini" in the
  // folder of the executable.
  explicit TMain(TPortSource ports = EnumeratePorts, std::string settingsFile = {},
                 QWidget* parent = nullptr);
  ~TMain() override;

  // The link and clock of the runs; once, before the window is first shown.
  void Attach(TComIo& io, TClock& clock);
  // Gives the debug log window, building it when first asked; most starts never need it.
  using TDebugSource = std::function<TDebug&()>;
  // The debug log and the message dialog the runs write to. Without them the log lines are only
  // kept in DebugLines and each message gets a dialog of its own.
  void AttachDialogs(TDebugSource debug, TMsgBox& box);
  // The access code of the hidden start option.
  std::string AccessCode() const;
  // The program's arguments, without its name; the command line's unless set before the show.
  std::vector<std::string> Arguments;

  // Where every finished run is kept (the store of results); none: runs are not kept.
  void AttachRecorder(TRunRecorder& recorder) { Recorder = &recorder; }

  TWorkbench& Workbench() { return *Bench; }
  // The settings in memory; the program writes them to the file when it ends.
  TIniFile& Settings() { return *Ini; }
  // The port the link opens: the text of the port box.
  std::string PortName() const;
  // Resets the display (pin names, images hidden, controls enabled, "---", empty status).
  void NoConnect();
  // Restores the window if minimised and brings it to the front (a second copy asked for it).
  void BringToFront();
  const std::vector<std::string>& DebugLines() const { return DebugLog; }

  // TRunView
  void SetStatus(const std::string& text) override;
  void Pump() override;
  void SetEnabled(TControl control, bool enabled) override;
  void SetPinLabel(int pin, const std::string& text) override;
  void SetPinIcon(int pin, int icon) override;
  void SetVersion(const std::string& text) override;
  void SetSerial(const std::string& text) override;
  void SetFirmwareLabels(const std::string& version, const std::string& info) override;
  void SetProgressRange(int minimum, int maximum) override;
  void SetProgress(int position) override;
  int Message(const std::string& text, TMsgDlgType type, const std::string& caption,
              TMsgBut buttons, bool beep) override;
  bool LeftShiftDown() override;
  void DebugLine(const std::string& line) override;

 signals:
  // The window has closed and its settings are in memory: the program ends.
  void Closed();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void FormCreate();
  void FormShow();
  void FormClose();
  void ButExitClick();
  void cbPortDropDown();
  void cbPowerChange(int index);
  void pcMainChange(int index);
  void butStartClick();
  void ShowKeepFailure(const std::optional<std::string>& failure);

  bool LoadImageInfo();
  void ShowImageTitle();
  void HiddenStartOption();

  void FillPortList(const std::string& wanted);
  void DrawSwitch(int index);
  void RestorePlacement();
  void SavePlacement();
  bool RunUnderWay() const;
  QLabel* PinLabel(int pin) const;
  QLabel* PinImage(int pin) const;

  std::unique_ptr<Ui::TMain> ui;
  QLabel* StatusPanel = nullptr;
  std::array<QLabel*, 11> PinLabels{};
  std::array<QLabel*, 11> PinImages{};
  TPortSource Ports;
  std::string SettingsFile;
  std::unique_ptr<TIniFile> Ini;
  std::unique_ptr<TWorkbench> Bench;
  std::vector<std::string> DebugLog;
  TDebugSource Debug;
  TMsgBox* MsgBox = nullptr;
  TRunRecorder* Recorder = nullptr;
  QPixmap SwitchCanvas;
  bool Shown = false;
  bool Starting = false;
};

}  // namespace kiv
