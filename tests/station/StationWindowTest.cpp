// The station window offscreen, its lanes on in-process stand-ins and virtual clocks.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <algorithm>
#include <mutex>

#include "../widgets/QtApp.h"
#include "StandIns.h"
#include "StationWindow.h"
#include "TempDir.h"

using namespace kiv;
using namespace kiv::station;

namespace {

// Ports come from the test alone.
class TQuietWatcher final : public TPortWatcher {
 public:
  void Start(TNotify) override {}
  void Stop() override {}
};

struct TWindowBench {
  TWindowBench() {
    kiv::test::WriteText(Settings, "[CONFIG]\r\nComPort=COM7\r\n");
    StandIns.Add("good");
    StandIns.Add("stuck", "low=MISO");
    StandIns.Add("silent", "silence@A0");
  }
  std::unique_ptr<TStationWindow> Open() {
    TStationWindow::TOptions o;
    o.SettingsFile = Settings;
    o.Env = StandIns.Env();
    o.Simulated = {"good", "stuck", "silent"};
    o.MakeWatcher = [](const TWatchPlace&, TWarn) { return std::make_unique<TQuietWatcher>(); };
    o.Record = [this](const TLaneResult& r) -> std::optional<std::string> {
      std::lock_guard<std::mutex> lock(Mutex);
      Recorded.push_back(r.Port);
      if (r.Port == "stuck") return "SQLite database /x.db: database or disk is full";
      return std::nullopt;
    };
    return std::make_unique<TStationWindow>(o);
  }
  // Lets queued events through until the board shows `n` verdicts.
  static bool WaitVerdicts(TStationWindow& w, std::size_t n) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 5000) {
      QCoreApplication::processEvents();
      std::size_t done = 0;
      for (const TTile& tile : w.Board().Tiles())
        done += tile.Verdict.has_value();
      if (done >= n) return true;
    }
    return false;
  }

  kiv::test::TTempDir Dir;
  std::string Settings = Dir / "Kiv-Tool.ini";
  kiv::test::TStandIns StandIns;
  std::mutex Mutex;
  std::vector<std::string> Recorded;
};

}  // namespace

TEST(StationWindow, ATilePerLaneWithItsVerdictUntilUnplugged) {
  TWindowBench b;
  auto w = b.Open();
  EXPECT_EQ(w->butWatch->text(), "Start watching");
  w->butWatch->click();
  EXPECT_EQ(w->butWatch->text(), "Stop watching");
  ASSERT_TRUE(TWindowBench::WaitVerdicts(*w, 3));
  ASSERT_EQ(w->TileWidgets.size(), 3u);

  struct TExpect {
    const char* Port;
    const char* Serial;
    const char* Verdict;
    const char* Detail;
    QColor Ground;
  };
  const TExpect expected[] = {
      {"good", "SN-good", "PASS", "", QColor(0x1B, 0x8A, 0x2E)},
      {"stuck", "SN-stuck", "FAIL", "MISO: 0.0V/0.0V", QColor(0xC6, 0x28, 0x28)},
      {"silent", "---", "ERROR",
       "Can't connect to Programmer\nVerbindung zum Programmer nicht m\xC3\xB6glich\nNO ANSWER",
       QColor(0xE0, 0x7A, 0x00)},
  };
  for (const TExpect& e : expected) {
    SCOPED_TRACE(e.Port);
    const int i = w->Board().IndexOf(e.Port);
    ASSERT_GE(i, 0);
    const TTileWidget& t = *w->TileWidgets[static_cast<std::size_t>(i)];
    EXPECT_EQ(t.labPort->text(), e.Port);
    EXPECT_EQ(t.labSerial->text(), e.Serial);
    EXPECT_EQ(t.labJob->text(), "test");
    EXPECT_EQ(t.labVerdict->text(), e.Verdict);
    EXPECT_EQ(t.labDetail->text(), QString::fromUtf8(e.Detail));
    EXPECT_EQ(t.labVerdict->palette().color(QPalette::Window), e.Ground);
    EXPECT_GE(t.labVerdict->font().pixelSize(), 60);  // read from two metres
  }
  EXPECT_EQ(w->labSummary->text(), "runs 3   PASS 1   FAIL 1   ERROR 1");
  // Every run went to the store; the one that could not be recorded says so in the window.
  w->Station().WaitIdle();
  std::vector<std::string> recorded = b.Recorded;
  std::sort(recorded.begin(), recorded.end());
  EXPECT_EQ(recorded, (std::vector<std::string>{"good", "silent", "stuck"}));
  QCoreApplication::processEvents();
  EXPECT_FALSE(w->labNote->isHidden());
  EXPECT_EQ(w->labNote->text(), "SQLite database /x.db: database or disk is full");

  // The verdict stays while the programmer stays; unplugged, its tile goes.
  w->Station().PortChanged("stuck", false);
  w->Station().WaitIdle();
  QCoreApplication::processEvents();
  EXPECT_EQ(w->TileWidgets.size(), 2u);
  EXPECT_EQ(w->Board().IndexOf("stuck"), -1);
}

// The system's watcher on a folder still to come: its warning, said on its own thread, shows in
// the red line under the top bar.
TEST(StationWindow, TheWatchersWarningUnderTheTopBar) {
  TWindowBench b;
  TStationWindow::TOptions o;
  o.SettingsFile = b.Settings;
  o.Env = b.StandIns.Env();
  o.Watch = b.Dir / "serial/by-id";
  TStationWindow w(o);
  EXPECT_TRUE(w.labNote->isHidden());
  w.butWatch->click();
  QElapsedTimer t;
  t.start();
  while (w.labNote->isHidden() && t.elapsed() < 5000)
    QCoreApplication::processEvents();
  EXPECT_FALSE(w.labNote->isHidden());
  EXPECT_EQ(w.labNote->text().toStdString(), MissingFolderText(b.Dir / "serial/by-id"));
}

TEST(StationWindow, SettingsInASectionOfTheirOwn) {
  TWindowBench b;
  {
    auto w = b.Open();
    EXPECT_EQ(w->cbJob->currentText(), "Test");
    EXPECT_TRUE(w->cbSound->isChecked());
    w->cbJob->setCurrentIndex(2);
    w->cbPower->setCurrentIndex(1);
    w->cbSound->setChecked(false);
    w->close();
  }
  EXPECT_EQ(kiv::test::ReadText(b.Settings),
            "[CONFIG]\r\nComPort=COM7\r\n\r\n[STATION]\r\nJob=update+test\r\nPower=1\r\nSound=0\r\n"
            "Watch=\r\nWatching=0\r\n");
  auto again = b.Open();
  EXPECT_EQ(again->cbJob->currentText(), "Update + test");
  EXPECT_EQ(again->cbPower->currentText(), "5 V (USB)");
  EXPECT_FALSE(again->cbSound->isChecked());
}
