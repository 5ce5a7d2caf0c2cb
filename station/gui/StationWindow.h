#pragma once

#include <QFrame>
#include <QMainWindow>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Board.h"
#include "DayCounts.h"
#include "Lane.h"
#include "PortWatcher.h"
#include "Station.h"
#include "Tones.h"
#include "UnderBundle.h"

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSoundEffect;
class QTemporaryDir;

Q_DECLARE_METATYPE(kiv::station::TLaneEvent)

namespace kiv::station {

// One slot's tile: the slot's name large, the programmer's serial, the job, progress, the verdict
// in large letters and what went wrong under it, with the operator's instruction.
class TTileWidget : public QFrame {
  Q_OBJECT

 public:
  explicit TTileWidget(QWidget* parent = nullptr);
  // Letter sizes and lines for the tile's size, as the grid gives them.
  void Fit(const TTileGrid& grid);
  void Show(const TTile& tile, bool watching, const TStationSettings& settings);

  QLabel* labSlot;
  QLabel* labSerial;
  QLabel* labJob;  // the job and the run's current step
  QProgressBar* pbProgress;
  QLabel* labVerdict;
  QLabel* labDetail;
  QLabel* labInstruction;
  // On a programmer left alone because it passed before the start: runs it again.
  QPushButton* butRetest;

 private:
  TTileGrid Grid;
};

// The station window: a top bar to start and stop watching and to choose the job, the supply and
// the tones, today's figures, and one tile per slot. The station and its lanes run in their own
// threads; their events reach the window through a queued signal, and the board (GUI-free) keeps
// the tiles' state and counts each run as its tile shows the verdict.
class TStationWindow : public QMainWindow {
  Q_OBJECT

 public:
  struct TOptions {
    std::string SettingsFile;  // empty: Kiv-Tool.ini beside the executable
    // The lanes' lines, clocks and image, and where their runs are kept (Keep: the job pipeline's
    // keeper; a run that had to be kept and was not says so on its tile, from its record).
    TLaneEnv Env;
    std::vector<std::string> Simulated;  // ports of built-in stand-ins, plugged while watching
    // The watcher tells why it cannot watch as it should through its TWarn.
    std::function<std::unique_ptr<TPortWatcher>(const TWatchPlace&, TWarn)> MakeWatcher;
    std::string Watch;  // replaces the setting when not empty
    // Which ports count as programmers: empty, USB serial adapters (kivprog's --match).
    std::vector<std::string> Match;
    // Runs in the spool that the central store has not taken yet; empty: no spool.
    std::function<std::int64_t()> Backlog;
    // Today's figures, from the store when there is one; null: counted here since the start.
    TCountSource* Counts = nullptr;
    // Why the store cannot keep a single run (found at the start); watching is then refused
    // with it, since a shift would record nothing. Empty: the store can be used.
    std::string Unusable = {};
    // Asked before "Stop watching" interrupts runs under way; true: stop them. Empty: a question
    // box asks the operator.
    std::function<bool(int runs)> ConfirmStop;
    // Told every lane event too, on the lane's thread, before the window's tiles see it (the
    // panel in a browser).
    std::function<void(const TLaneEvent&)> Observe = {};
    // The signed bundle the station runs under (its job, supply, limits, image and downgrade
    // rule outrank the settings'); null: none.
    std::shared_ptr<const fleet::TVerifiedBundle> Bundle = {};
  };
  explicit TStationWindow(TOptions options, QWidget* parent = nullptr);
  ~TStationWindow() override;

  void StartWatching();
  // Stops watching and interrupts the runs under way, as kivprog's station does on Ctrl-C: each
  // ends as interrupted, is recorded, and its tile says so.
  void StopWatching();
  // The top bar's button: runs under way are stopped only once the operator said so.
  void AskToStopWatching();
  bool Watching() const { return IsWatching; }
  // Fills the screen, or gives it back (F11).
  void FullScreen(bool on);
  const TBoard& Board() const { return *Tiles; }
  TStation& Station() { return *Lanes; }
  // Shows one more line under the top bar (a store that could not be read or written).
  void Note(const QString& line);
  // Runs under this bundle from the next job on; a run under way keeps the one it started under.
  void RunUnder(std::shared_ptr<const fleet::TVerifiedBundle> bundle);
  TStationSettings Settings;

  QPushButton* butWatch;
  QComboBox* cbJob;
  QComboBox* cbPower;
  QCheckBox* cbPassSound;
  QCheckBox* cbFailSound;
  // Filled by hand or by a barcode scanner, which types the code and ends it with Enter; each
  // value counts for the runs started after it was entered.
  QLineEdit* edOperator;
  QLineEdit* edOrder;
  QLabel* labWatch;
  QLabel* labSummary;
  QLabel* labBundle;   // the bundle run under, when there is one
  QLabel* labBacklog;  // runs waiting in the spool for the central store, when there are any
  QLabel* labNote;     // the last run that could not be recorded, what the watcher warned of, or
                       // what of the settings could not be read
  std::vector<TTileWidget*> TileWidgets;

 signals:
  // Emitted on the station's and the lanes' threads; connected queued.
  void LaneNews(const kiv::station::TLaneEvent& e);
  // After a run's end has been shown (tests).
  void RunShown(const QString& port);
  // A tone was started for a run's end (tests, where no sound device may be).
  void ToneStarted(int tone);
  // Emitted on the keeper's thread when a run could not be recorded; connected queued.
  void RecordFailed(const QString& line);
  // Emitted on the watcher's thread when it cannot watch as it should; connected queued.
  void WatcherWarned(const QString& line);
  // Emitted on the central store's link when a beat or a bundle could not be written or taken;
  // connected queued.
  void FleetSaid(const QString& line);

 protected:
  void closeEvent(QCloseEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void OnLaneNews(const TLaneEvent& e);
  void Relayout();
  void ShowTiles();
  void ShowSummary();
  void ShowBacklog();
  void ShowBundle();
  void SaveSettings();
  // The operator's and order's fields entered: kept in the settings at once, stamped on the runs
  // started from now on.
  void IdentityEntered();
  void Sound(TLaneVerdict verdict);
  TStationSetup Setup() const;

  TOptions Options;
  std::unique_ptr<TMemoryCounts> OwnCounts;
  std::unique_ptr<TBoard> Tiles;
  bool IsWatching = false;
  QWidget* panTiles;
  QGridLayout* Grid;
  TTileGrid Shape;
  std::unique_ptr<QTemporaryDir> ToneDir;
  QSoundEffect* PassTone = nullptr;
  QSoundEffect* FailTone = nullptr;
  std::unique_ptr<TStation> Lanes;
  // Each port's last job of today as the store held it at the start, until the first watching
  // has taken those that passed with what the station runs now.
  std::vector<TLastJob> Earlier;
  std::function<std::vector<std::uint8_t>()> Image;  // the image the lanes write
};

}  // namespace kiv::station
