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
#include "RunSettings.h"
#include "RunView.h"
#include "WindowAdapter.h"
#include "Workbench.h"

class QLabel;

namespace kiv {

class TDebug;
class TMsgBox;

// What a start of the window depends on beside its link: where ports and settings come from and
// how the program was started.
struct TWindowSetup {
  // Where the port names come from; nullopt keeps the items the port box has.
  using TPortSource = std::function<std::optional<std::vector<std::string>>()>;
  TPortSource Ports = EnumeratePorts;
  // Empty: "Kiv-Tool.ini" in the folder of the executable.
  std::string SettingsFile;
  // The program's arguments as it was started, without its name; the hidden start option reads
  // them.
  std::vector<std::string> Arguments;
  // Selected when the stored port is not in the list, so a start without hardware can run at once.
  std::string FallbackPort;
  // Selected at the start whatever port was stored: the one named on the command line.
  std::string StartPort;
};

namespace Ui {
class TMain;
}

// The workbench window: port and supply choice, the TEST and UPDATE tabs, and what the runs
// show. The runs themselves live in TWorkbench and see this window only as their TRunView.
// TAssembly builds it together with the objects it works with.
class TMain : public QMainWindow, public TRunView {
  Q_OBJECT

 public:
  using TPortSource = TWindowSetup::TPortSource;
  // Gives the debug log window, building it when first asked; most starts never need it.
  using TDebugSource = std::function<TDebug&()>;

  // Creates the window (its creation step runs now). The link and the message dialog are only
  // kept here: they are built after the window and first used when it is shown.
  TMain(TComIo& io, TClock& clock, TDebugSource debug, TMsgBox& box, TWindowSetup setup,
        QWidget* parent = nullptr);
  ~TMain() override;

  // The access code of the hidden start option.
  std::string AccessCode() const;

  // Where every finished run is kept (the store of results); none: runs are not kept.
  void AttachRecorder(TRunRecorder& recorder) { Recorder = &recorder; }

  TWorkbench& Workbench() { return Bench; }
  // The settings in memory; the program writes them to the file when it ends.
  TIniFile& Settings() { return *Ini; }
  // The port the link opens: the text of the port box.
  std::string PortName() const;
  // Resets the display (pin names, images hidden, controls enabled, "---", empty status).
  void NoConnect();
  // Restores the window if minimised and brings it to the front (a second copy asked for it).
  void BringToFront();
  const std::vector<std::string>& DebugLines() const { return DebugLog; }
  // A run could not be kept: the line follows the run's status and goes to the debug log.
  void ShowRecordFailure(const std::string& line);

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
  TWindowSetup Setup;
  std::unique_ptr<TIniFile> Ini;
  // The limits, image and downgrade policy of the settings' [RUN], read with them.
  TRunSettings RunFiles;
  TWindowAdapter Adapter{*this};  // before the workbench, which tells it every run's events
  TWorkbench Bench;
  std::vector<std::string> DebugLog;
  TDebugSource Debug;
  TMsgBox& MsgBox;
  TRunRecorder* Recorder = nullptr;
  QPixmap SwitchCanvas;
  bool Shown = false;
  bool Starting = false;
  bool CloseWhenDone = false;  // a close came while a run was under way
};

}  // namespace kiv
