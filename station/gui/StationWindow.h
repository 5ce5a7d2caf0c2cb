#pragma once

#include <QFrame>
#include <QMainWindow>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Board.h"
#include "Lane.h"
#include "PortWatcher.h"
#include "Station.h"

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QProgressBar;
class QPushButton;

Q_DECLARE_METATYPE(kiv::station::TLaneEvent)

namespace kiv::station {

// One lane's tile: port, serial, job, progress, current step and the verdict in large letters.
class TTileWidget : public QFrame {
  Q_OBJECT

 public:
  explicit TTileWidget(QWidget* parent = nullptr);
  void Show(const TTile& tile);

  QLabel* labPort;
  QLabel* labSerial;
  QLabel* labJob;
  QProgressBar* pbProgress;
  QLabel* labStep;
  QLabel* labVerdict;
  QLabel* labDetail;
};

// The station window: a top bar to start and stop watching and to choose the job and the supply,
// and one tile per programmer plugged in. The station and its lanes run in their own threads;
// their events reach the window through a queued signal, and the board (GUI-free) keeps the
// tiles' state.
class TStationWindow : public QMainWindow {
  Q_OBJECT

 public:
  struct TOptions {
    std::string SettingsFile;            // empty: Kiv-Tool.ini beside the executable
    TLaneEnv Env;                        // the lanes' lines, clocks and image
    std::vector<std::string> Simulated;  // ports of built-in stand-ins, plugged while watching
    // The watcher tells why it cannot watch as it should through its TWarn.
    std::function<std::unique_ptr<TPortWatcher>(const TWatchPlace&, TWarn)> MakeWatcher;
    std::string Watch;  // replaces the setting when not empty
    // Keeps every finished run (the store of results); called on the station's thread, one run
    // at a time. Returns the line to show when it could not.
    std::function<std::optional<std::string>(const TLaneResult&)> Record;
  };
  explicit TStationWindow(TOptions options, QWidget* parent = nullptr);
  ~TStationWindow() override;

  void StartWatching();
  void StopWatching();
  bool Watching() const { return IsWatching; }
  const TBoard& Board() const { return Tiles; }
  TStation& Station() { return *Lanes; }
  TStationSettings Settings;

  QPushButton* butWatch;
  QComboBox* cbJob;
  QComboBox* cbPower;
  QCheckBox* cbSound;
  QLabel* labWatch;
  QLabel* labSummary;
  QLabel* labNote;  // why the last run could not be recorded, or what the watcher warned of
  std::vector<TTileWidget*> TileWidgets;

 signals:
  // Emitted on the station's and the lanes' threads; connected queued.
  void LaneNews(const kiv::station::TLaneEvent& e);
  // After a run's end has been shown (tests).
  void RunShown(const QString& port);
  // Emitted on the station's thread when a run could not be recorded; connected queued.
  void RecordFailed(const QString& line);
  // Emitted on the watcher's thread when it cannot watch as it should; connected queued.
  void WatcherWarned(const QString& line);

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  void OnLaneNews(const TLaneEvent& e);
  void Relayout();
  void ShowSummary();
  void SaveSettings();
  TStationSetup Setup() const;

  TOptions Options;
  TBoard Tiles;
  bool IsWatching = false;
  QWidget* panTiles;
  QGridLayout* Grid;
  std::unique_ptr<TStation> Lanes;
};

}  // namespace kiv::station
