// The station window offscreen, its lanes on in-process stand-ins and virtual clocks.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>

#include "../widgets/QtApp.h"
#include "Bundle.h"
#include "CarriedImage.h"
#include "Format.h"
#include "Image.h"
#include "Keeper.h"
#include "Limits.h"
#include "Pipeline.h"
#include "RunIdentity.h"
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

struct TWindowBench;

// The store of results as the window's pipeline sees it: notes every run, says that stuck's
// could not be kept, and answers whether a run was kept as the bench's kept says.
class TFakeKeeper final : public results::TRunKeeper {
 public:
  TFakeKeeper(TWindowBench& bench, std::function<bool(const std::string& port)> kept)
      : Bench(bench), Kept(std::move(kept)) {}
  void Keep(const results::TRunRecord& run) override;
  std::optional<bool> Committed(const std::string& runId, std::chrono::milliseconds) override;

 private:
  TWindowBench& Bench;
  std::function<bool(const std::string& port)> Kept;
  std::mutex Mutex;
  std::map<std::string, std::string> PortOf;  // by run id
};

struct TWindowBench {
  TWindowBench() {
    kiv::test::WriteText(Settings, "[CONFIG]\r\nComPort=COM7\r\n");
    StandIns.Add("good");
    StandIns.Add("stuck", "low=MISO");
    StandIns.Add("silent", "silence@A0");
  }
  // kept: where every run must be kept, whether the keeper kept the port's run; empty: runs need
  // not be kept.
  std::unique_ptr<TStationWindow> Open(std::vector<std::string> ports = {"good", "stuck", "silent"},
                                       std::function<bool(const std::string& port)> kept = {},
                                       std::function<std::int64_t()> backlog = {}) {
    TPipelineParts parts;
    parts.StoreLocation = Dir / "Kiv-Results.db";
    parts.RecordRequired = static_cast<bool>(kept);
    parts.Keeper = std::make_unique<TFakeKeeper>(*this, std::move(kept));
    parts.Say = [this](const std::string& line) { Say(line); };
    Pipelines.push_back(std::make_unique<TJobPipeline>(std::move(parts)));
    TStationWindow::TOptions o;
    o.Backlog = std::move(backlog);
    o.SettingsFile = Settings;
    o.Env = Env.MakeClock ? Env : StandIns.Env();
    o.Env.Keep = Pipelines.back()->Keeping();
    o.ConfirmStop = ConfirmStop;
    o.Counts = Counts;
    o.Simulated = std::move(ports);
    o.MakeWatcher = [](const TWatchPlace&, TWarn) { return std::make_unique<TQuietWatcher>(); };
    auto w = std::make_unique<TStationWindow>(o);
    Shown = w.get();
    w->show();
    QCoreApplication::processEvents();
    return w;
  }
  // As Kiv_Station says a keeper's line: under the top bar.
  void Say(const std::string& line) {
    if (TStationWindow* w = Shown.load()) emit w->RecordFailed(QString::fromStdString(line));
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
  std::vector<TRunIdentity> Identities;
  std::vector<TVerdict> Verdicts;
  std::vector<std::unique_ptr<TJobPipeline>> Pipelines;
  std::atomic<TStationWindow*> Shown{nullptr};
  TLaneEnv Env;  // empty: the stand-ins' on virtual clocks
  std::function<bool(int)> ConfirmStop;
  TCountSource* Counts = nullptr;
};

void TFakeKeeper::Keep(const results::TRunRecord& run) {
  {
    std::lock_guard<std::mutex> lock(Bench.Mutex);
    Bench.Recorded.push_back(run.Port);
    Bench.Verdicts.push_back(run.Verdict);
    if (run.Job == TJob::Test)
      Bench.Identities.push_back({run.Station, run.Operator.value_or(""), run.Order.value_or("")});
  }
  {
    std::lock_guard<std::mutex> lock(Mutex);
    PortOf[run.RunId] = run.Port;
  }
  if (run.Port == "stuck") Bench.Say("SQLite database /x.db: database or disk is full");
}

std::optional<bool> TFakeKeeper::Committed(const std::string& runId, std::chrono::milliseconds) {
  std::lock_guard<std::mutex> lock(Mutex);
  return Kept && Kept(PortOf[runId]);
}

}  // namespace

TEST(StationWindow, ATilePerSlotWithItsVerdictCountedAsItIsShown) {
  TWindowBench b;
  kiv::test::WriteText(
      b.Settings, "[CONFIG]\r\nComPort=COM7\r\n[STATION]\r\nInstruction=Put it in the red box\r\n");
  auto w = b.Open();
  std::vector<int> tones;
  QObject::connect(w.get(), &TStationWindow::ToneStarted, [&](int tone) { tones.push_back(tone); });
  EXPECT_EQ(w->butWatch->text(), "Start watching");
  w->butWatch->click();
  EXPECT_EQ(w->butWatch->text(), "Stop watching");
  ASSERT_TRUE(TWindowBench::WaitVerdicts(*w, 3));
  ASSERT_EQ(w->TileWidgets.size(), 3u);

  struct TExpect {
    const char* Port;
    const char* Slot;
    const char* Serial;
    const char* Verdict;
    const char* Detail;
    const char* Instruction;
    QColor Ground;
  };
  const TExpect expected[] = {
      {"good", "Slot 1", "SN-good", "PASS", "", "", QColor(0x1B, 0x8A, 0x2E)},
      {"stuck", "Slot 2", "SN-stuck", "FAIL", "MISO 0.04 V, allowed 3.10-3.50 V",
       "Put it in the red box", QColor(0xC6, 0x28, 0x28)},
      {"silent", "Slot 3", "---", "ERROR",
       "Can't connect to Programmer\nVerbindung zum Programmer nicht m\xC3\xB6glich\nNO ANSWER",
       "Put it in the red box", QColor(0xE0, 0x7A, 0x00)},
  };
  for (const TExpect& e : expected) {
    SCOPED_TRACE(e.Port);
    const int i = w->Board().IndexOf(e.Port);
    ASSERT_GE(i, 0);
    const TTileWidget& t = *w->TileWidgets[static_cast<std::size_t>(i)];
    EXPECT_EQ(t.labSlot->text(), e.Slot);
    EXPECT_EQ(t.toolTip(), e.Port);
    EXPECT_EQ(t.labSerial->text(), e.Serial);
    EXPECT_TRUE(t.labJob->text().startsWith("test"));
    EXPECT_EQ(t.labVerdict->text(), e.Verdict);
    EXPECT_EQ(t.labDetail->text().toStdString(), e.Detail);
    EXPECT_EQ(t.labInstruction->text(), e.Instruction);
    EXPECT_EQ(t.labVerdict->palette().color(QPalette::Window), e.Ground);
    EXPECT_GE(t.labVerdict->font().pixelSize(), 56);  // three tiles: read from two metres
  }
  // Counted as shown: the figures match the tiles the moment the last verdict is up.
  EXPECT_EQ(w->labSummary->text(),
            "Today:  runs 3   PASS 1   FAIL 1   ERROR 1   first-pass yield 50 %");
  std::sort(tones.begin(), tones.end());
  EXPECT_EQ(tones, (std::vector<int>{int(TTone::Pass), int(TTone::Fail), int(TTone::Fail)}));
  // Every run went to the store; the one that could not be recorded says so in the window.
  w->Station().WaitIdle();
  std::vector<std::string> recorded = b.Recorded;
  std::sort(recorded.begin(), recorded.end());
  EXPECT_EQ(recorded, (std::vector<std::string>{"good", "silent", "stuck"}));
  QCoreApplication::processEvents();
  EXPECT_FALSE(w->labNote->isHidden());
  EXPECT_EQ(w->labNote->text(), "SQLite database /x.db: database or disk is full");

  // Unplugged, the tile stays in its place: empty, its verdict dimmed; the others unchanged.
  w->Station().PortChanged("stuck", false);
  w->Station().WaitIdle();
  QCoreApplication::processEvents();
  ASSERT_EQ(w->TileWidgets.size(), 3u);
  const TTileWidget& gone = *w->TileWidgets[1];
  EXPECT_EQ(gone.labSlot->text(), "Slot 2");
  EXPECT_EQ(gone.labVerdict->text(), "FAIL");
  EXPECT_NE(gone.labVerdict->palette().color(QPalette::Window), QColor(0xC6, 0x28, 0x28));
  EXPECT_TRUE(gone.labJob->text().startsWith("Empty"));
  EXPECT_EQ(gone.labInstruction->text(), "");
  EXPECT_EQ(w->TileWidgets[0]->labVerdict->text(), "PASS");

  // Stopped: every tile greyed and saying so.
  w->butWatch->click();
  for (const TTileWidget* t : w->TileWidgets) {
    EXPECT_EQ(t->labJob->text(), "Not watching");
    EXPECT_NE(t->labVerdict->palette().color(QPalette::Window), QColor(0x1B, 0x8A, 0x2E));
  }
}

// The station's own texts in the language of its settings; the run's own texts (its failure in
// words) and the verdict words stay as they are. A language the station does not have is said
// and English shown.
TEST(StationWindow, TheStationsOwnTextsInTheLanguageOfItsSettings) {
  const struct {
    const char* Setting;
    const char* Start;
    const char* Stop;
    const char* Detail;
    const char* Summary;
    const char* Empty;
    const char* Away;
    const char* Note;
  } cases[] = {
      {"de", "\u00dcberwachung starten", "\u00dcberwachung beenden",
       "MISO 0.04 V, erlaubt 3.10-3.50 V",
       "Heute:  L\u00e4ufe 2   PASS 1   FAIL 1   ERROR 0   Erstausbeute 50 %",
       "Leer - Programmierger\u00e4t einstecken", "Nicht erreichbar - ", nullptr},
      {"zh", "\u5f00\u59cb\u76d1\u89c6", "\u505c\u6b62\u76d1\u89c6",
       "MISO 0.04 V\uff0c\u5141\u8bb8 3.10-3.50 V",
       "\u4eca\u65e5\uff1a  \u8fd0\u884c 2   PASS 1   FAIL 1   ERROR 0   "
       "\u4e00\u6b21\u901a\u8fc7\u7387 50 %",
       "\u7a7a - \u8bf7\u63d2\u5165\u7f16\u7a0b\u5668", "\u65e0\u6cd5\u8fde\u63a5 - ", nullptr},
      {"fr", "Start watching", "Stop watching", "MISO 0.04 V, allowed 3.10-3.50 V",
       "Today:  runs 2   PASS 1   FAIL 1   ERROR 0   first-pass yield 50 %",
       "Empty - plug a programmer in", "Away - ",
       "Settings: [STATION] Language fr is none of en, de and zh; English"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Setting);
    TWindowBench b;
    kiv::test::WriteText(b.Settings, std::string("[STATION]\r\nLanguage=") + c.Setting + "\r\n");
    auto w = b.Open({"good", "stuck"});
    EXPECT_EQ(w->butWatch->text(), QString::fromUtf8(c.Start));
    EXPECT_EQ(w->labNote->isHidden() ? QString() : w->labNote->text(),
              c.Note ? QString::fromUtf8(c.Note) : QString());
    w->butWatch->click();
    EXPECT_EQ(w->butWatch->text(), QString::fromUtf8(c.Stop));
    ASSERT_TRUE(TWindowBench::WaitVerdicts(*w, 2));
    const TTileWidget& stuck =
        *w->TileWidgets[static_cast<std::size_t>(w->Board().IndexOf("stuck"))];
    EXPECT_EQ(stuck.labVerdict->text(), "FAIL");
    EXPECT_EQ(stuck.labDetail->text(), QString::fromUtf8(c.Detail));
    EXPECT_EQ(w->labSummary->text(), QString::fromUtf8(c.Summary));
    w->Station().PortChanged("stuck", false);
    w->Station().WaitIdle();
    QCoreApplication::processEvents();
    EXPECT_EQ(w->TileWidgets[1]->labJob->text(), QString::fromUtf8(c.Empty));
    // A slot on a serial server that does not answer: its tile says why, the cause in the
    // link's words.
    TLaneEvent away;
    away.Kind = TLaneEvent::Away;
    away.Port = away.Place = "rfc2217://h:1";
    away.Text = "remote port h:1 stopped answering";
    emit w->LaneNews(away);
    QCoreApplication::processEvents();
    ASSERT_EQ(w->TileWidgets.size(), 3u);
    EXPECT_EQ(w->TileWidgets[2]->labJob->text(),
              QString::fromUtf8(c.Away) + "remote port h:1 stopped answering");
  }
}

// Sixteen slots on a 1280x1024 screen: every tile in sight, none over another, every verdict and
// failure line whole.
TEST(StationWindow, SixteenSlotsFitOneScreenAndEveryLineReads) {
  TWindowBench b;
  std::vector<std::string> ports;
  for (int k = 0; k < 16; ++k) {
    ports.push_back("p" + std::to_string(k));
    b.StandIns.Add(ports.back(), k % 4 == 1 ? "low=MISO,high=SCK" : k % 4 == 2 ? "silence@A0" : "");
  }
  auto w = b.Open(ports);
  w->resize(1280, 1024);
  w->butWatch->click();
  ASSERT_TRUE(TWindowBench::WaitVerdicts(*w, 16));
  QCoreApplication::processEvents();
  // The top bar, however full, leaves the window the screen's size.
  EXPECT_LE(w->minimumSizeHint().width(), 1280);
  EXPECT_EQ(w->width(), 1280);
  ASSERT_EQ(w->TileWidgets.size(), 16u);
  for (const QScrollBar* bar : w->findChildren<QScrollBar*>())
    EXPECT_FALSE(bar->isVisible());
  const QRect room = w->centralWidget()->rect();
  std::vector<QRect> placed;
  for (const TTileWidget* t : w->TileWidgets) {
    SCOPED_TRACE(t->labSlot->text().toStdString());
    const QRect r(t->mapTo(w->centralWidget(), QPoint(0, 0)), t->size());
    EXPECT_TRUE(room.contains(r));
    for (const QRect& other : placed)
      EXPECT_FALSE(r.intersects(other));
    placed.push_back(r);
    const QFontMetrics verdict(t->labVerdict->font());
    EXPECT_LE(verdict.horizontalAdvance(t->labVerdict->text()), t->labVerdict->width());
    EXPECT_GE(t->labVerdict->height(), verdict.height());
    EXPECT_GE(t->labVerdict->font().pixelSize(), 40);
    const QFontMetrics detail(t->labDetail->font());
    const QStringList lines = t->labDetail->text().split('\n', Qt::SkipEmptyParts);
    for (const QString& line : lines)
      EXPECT_LE(detail.horizontalAdvance(line), t->labDetail->width()) << line.toStdString();
    EXPECT_GE(t->labDetail->height(), static_cast<int>(lines.size()) * detail.lineSpacing());
    EXPECT_LE(t->labInstruction->geometry().bottom(), t->contentsRect().bottom());
  }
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
    EXPECT_TRUE(w->cbPassSound->isChecked());
    EXPECT_TRUE(w->cbFailSound->isChecked());
    w->cbJob->setCurrentIndex(2);
    w->cbPower->setCurrentIndex(1);
    w->cbPassSound->setChecked(false);
    w->close();
  }
  EXPECT_EQ(kiv::test::ReadText(b.Settings),
            "[CONFIG]\r\nComPort=COM7\r\n\r\n[STATION]\r\nJob=update+test\r\nPower=1\r\n"
            "PassSound=0\r\nFailSound=1\r\nWatch=\r\nWatching=0\r\nSlots=\r\n");
  auto again = b.Open();
  EXPECT_EQ(again->cbJob->currentText(), "Update + test");
  EXPECT_EQ(again->cbPower->currentText(), "5 V (USB)");
  EXPECT_FALSE(again->cbPassSound->isChecked());
  EXPECT_TRUE(again->cbFailSound->isChecked());
}

// A barcode scanner types the code and ends it with Enter: the value is kept in the settings at
// once and stamped on every run started afterwards, and the next scan replaces it.
TEST(StationWindow, ScannedOperatorAndOrderCountForTheRunsAfter) {
  TWindowBench b;
  // Without tones: no sound is made, so none is left loading when the window goes.
  kiv::test::WriteText(b.Settings,
                       "[CONFIG]\r\nComPort=COM7\r\n[STATION]\r\nPassSound=0\r\nFailSound=0\r\n"
                       "[RESULTS]\r\nStation=line-9\r\nOperator=anna\r\n");
  auto w = b.Open({"good"});
  EXPECT_EQ(w->edOperator->text(), "anna");
  EXPECT_EQ(w->edOrder->text(), "");
  const auto runOnce = [&] {
    w->Station().PortChanged("good", false);
    w->Station().PortChanged("good", true);
    w->Station().WaitIdle();
    QCoreApplication::processEvents();
  };
  const auto scan = [](QLineEdit* ed, const char* code) {
    ed->setFocus();
    QCoreApplication::processEvents();
    QTest::keyClicks(ed, code);
    QTest::keyClick(ed, Qt::Key_Return);
  };
  w->butWatch->click();
  w->Station().WaitIdle();
  scan(w->edOrder, "PO-42");
  EXPECT_NE(kiv::test::ReadText(b.Settings).find("Order=PO-42\r\n"), std::string::npos);
  runOnce();
  scan(w->edOrder, "PO-43");
  scan(w->edOperator, "bert");
  EXPECT_EQ(w->edOrder->text(), "PO-43");
  EXPECT_EQ(w->edOperator->text(), "bert");
  runOnce();

  w->close();
  w.reset();
  const auto shown = [](const TRunIdentity& i) {
    return i.Station + "/" + i.Operator + "/" + i.Order;
  };
  {
    std::lock_guard<std::mutex> lock(b.Mutex);
    ASSERT_EQ(b.Identities.size(), 3u);
    EXPECT_EQ(shown(b.Identities[0]), "line-9/anna/");
    EXPECT_EQ(shown(b.Identities[1]), "line-9/anna/PO-42");
    EXPECT_EQ(shown(b.Identities[2]), "line-9/bert/PO-43");
  }
  // Kept as the station's own: [RESULTS] stays as the person wrote it, so a command-line run on
  // this PC (which reads it, IdentityFrom) is not stamped with what the station last scanned.
  const std::string kept = kiv::test::ReadText(b.Settings);
  EXPECT_NE(kept.find("[RESULTS]\r\nStation=line-9\r\nOperator=anna\r\n"), std::string::npos)
      << kept;
  EXPECT_NE(kept.find("Operator=bert\r\nOrder=PO-43\r\n"), kept.find("[STATION]")) << kept;
  EXPECT_EQ(shown(IdentityFrom(TIniFile(b.Settings))), "line-9/anna/");
  // The station starts again with what it last scanned.
  auto again = b.Open({"good"});
  EXPECT_EQ(again->edOperator->text(), "bert");
  EXPECT_EQ(again->edOrder->text(), "PO-43");
}

// What names an operator or an order is at most 128 characters without control characters:
// refused at the field (which keeps its value) and in the settings (left out), each said once; a
// value of 200,000 bytes reaches no run.
TEST(StationWindow, OperatorAndOrderAreBoundedAtTheFieldAndInTheSettings) {
  TWindowBench b;
  const std::string huge(200000, 'x');
  kiv::test::WriteText(b.Settings, "[STATION]\r\nPassSound=0\r\nFailSound=0\r\nOrder=" + huge +
                                       "\r\n[RESULTS]\r\nOperator=anna\x07\r\nOrder=PO-1\r\n");
  auto w = b.Open({"good"});
  EXPECT_EQ(w->edOperator->text(), "");
  EXPECT_EQ(w->edOrder->text(), "PO-1");
  const std::string notes = w->labNote->text().toStdString();
  EXPECT_NE(notes.find("[RESULTS] Operator holds control characters; left out"), std::string::npos)
      << notes;
  EXPECT_NE(notes.find("[STATION] Order is longer than 128 characters; left out"),
            std::string::npos)
      << notes;

  struct TCase {
    QString Operator;
    std::string Note;  // empty: taken
  };
  const QString accented(128, QChar(0x00E9));
  const TCase cases[] = {
      {accented, ""},
      {QString(129, 'a'), "Operator is longer than 128 characters; not taken"},
      {QString::fromStdString(huge), "Operator is longer than 128 characters; not taken"},
      {"bert\tberg", "Operator holds control characters; not taken"},
      {QString("bert") + QChar(0x0085), "Operator holds control characters; not taken"},
      {"  bert  ", ""},
  };
  w->butWatch->click();
  w->Station().WaitIdle();
  QString last;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Operator.left(20).toStdString());
    w->edOperator->setText(c.Operator);
    emit w->edOperator->editingFinished();
    if (c.Note.empty())
      last = c.Operator;
    else
      EXPECT_NE(w->labNote->text().toStdString().find(c.Note), std::string::npos);
    EXPECT_EQ(w->edOperator->text(), last);
    w->Station().PortChanged("good", false);
    w->Station().PortChanged("good", true);
    w->Station().WaitIdle();
    QCoreApplication::processEvents();
  }
  // Said once however often it came.
  EXPECT_EQ(w->labNote->text().count("Operator is longer than 128 characters; not taken"), 1);
  std::lock_guard<std::mutex> lock(b.Mutex);
  ASSERT_EQ(b.Identities.size(), std::size(cases) + 1);
  for (const TRunIdentity& i : b.Identities) {
    EXPECT_LE(i.Operator.size(), 128u * 2);
    EXPECT_EQ(i.Order, "PO-1");
  }
  EXPECT_EQ(b.Identities.back().Operator, "bert");
  EXPECT_EQ(kiv::test::ReadText(b.Settings).find(huge), std::string::npos);
}

// Where every run must be kept: a run kept nowhere keeps its verdict, and its tile says NOT
// RECORDED beside it; the runs waiting for the central store show in the top bar while there are
// any.
TEST(StationWindow, NotRecordedBesideTheVerdictAndTheBacklogInTheTopBar) {
  TWindowBench b;
  std::atomic<std::int64_t> waiting{0};
  auto w = b.Open(
      {"good", "stuck"}, [](const std::string& port) { return port != "stuck"; },
      [&] { return waiting.load(); });
  w->butWatch->click();
  ASSERT_TRUE(TWindowBench::WaitVerdicts(*w, 2));
  w->Station().WaitIdle();
  QCoreApplication::processEvents();
  const auto verdict = [&](const char* port) {
    return w->TileWidgets[static_cast<std::size_t>(w->Board().IndexOf(port))]->labVerdict->text();
  };
  EXPECT_EQ(verdict("good"), "PASS");
  EXPECT_EQ(verdict("stuck"), "FAIL  NOT RECORDED");
  EXPECT_EQ(w->labSummary->text(),
            "Today:  runs 2   PASS 1   FAIL 1   ERROR 0   first-pass yield 50 %");

  const auto backlogShown = [&](bool shown) {
    QElapsedTimer t;
    t.start();
    while (w->labBacklog->isHidden() == shown && t.elapsed() < 5000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return w->labBacklog->isHidden() != shown;
  };
  EXPECT_TRUE(w->labBacklog->isHidden());
  waiting = 2;
  ASSERT_TRUE(backlogShown(true));
  EXPECT_EQ(w->labBacklog->text(), "2 runs waiting for the central store");
  waiting = 0;
  EXPECT_TRUE(backlogShown(false));
}

// A bundle taken while the station watches (from the central store) is named in the window and
// decides the jobs from the next on, its requirement that every run be recorded too: the
// station's own settings required none.
TEST(StationWindow, ABundleTakenWhileWatchingIsShownAndDecidesTheNextJob) {
  TWindowBench b;
  auto w = b.Open({"good"});
  EXPECT_TRUE(w->labBundle->isHidden());
  w->butWatch->click();
  ASSERT_TRUE(TWindowBench::WaitVerdicts(*w, 1));
  w->Station().WaitIdle();
  QCoreApplication::processEvents();
  const QLabel& verdict = *w->TileWidgets.at(0)->labVerdict;
  EXPECT_EQ(verdict.text(), "PASS");

  fleet::TBundle made;
  made.Name = "kp-line";
  made.Version = 7;
  made.Policies = {TJob::Test, 0, false, true};
  made.Limits = LimitsText(BuiltInLimits());
  w->RunUnder(std::make_shared<const fleet::TVerifiedBundle>(
      fleet::TVerifiedBundle{fleet::MakeBundleFile(made), {}, BuiltInLimits(), nullptr}));
  EXPECT_FALSE(w->labBundle->isHidden());
  EXPECT_EQ(w->labBundle->text(), "Bundle kp-line v7");
  w->Station().PortChanged("good", false);
  w->Station().PortChanged("good", true);
  w->Station().WaitIdle();
  QElapsedTimer t;
  t.start();
  while (verdict.text() != "PASS  NOT RECORDED" && t.elapsed() < 5000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  EXPECT_EQ(verdict.text(), "PASS  NOT RECORDED");
}

// The limits of the settings' [RUN] judge the station's runs; a limits file that cannot be used
// keeps the station from watching, with the reason under the top bar.
TEST(StationWindow, TheLimitsOfTheSettingsJudgeOrStopTheWatching) {
  TWindowBench b;
  b.StandIns.Add("high", "vcc=370");  // beyond the built-in window of 3.10 to 3.50 V
  TLimitTable wide = BuiltInLimits();
  wide.Supplies[0].Tolerance = 40;
  kiv::test::WriteText(b.Dir / "wide.ini", LimitsText(wide));
  kiv::test::WriteText(b.Dir / "bad.ini", "[limits]\nname = x\n");
  {
    kiv::test::WriteText(b.Settings, "[RUN]\r\nLimits=" + (b.Dir / "bad.ini") + "\r\n");
    auto w = b.Open({"high"});
    w->butWatch->click();
    EXPECT_EQ(w->butWatch->text(), "Start watching");
    EXPECT_NE(w->labNote->text().toStdString().find("Not watching: Limits: " + (b.Dir / "bad.ini") +
                                                    ":1: incomplete"),
              std::string::npos)
        << w->labNote->text().toStdString();
    w->close();
  }
  kiv::test::WriteText(b.Settings, "[RUN]\r\nLimits=" + (b.Dir / "wide.ini") + "\r\n");
  auto w = b.Open({"high"});
  w->butWatch->click();
  ASSERT_TRUE(TWindowBench::WaitVerdicts(*w, 1));
  EXPECT_EQ(w->Board().Tiles()[0].Verdict, TLaneVerdict::Pass);
}

// "Stop watching" over a run under way asks first; confirmed, the run is interrupted as the
// command line's station does on Ctrl-C: its verdict says so, it is recorded, and its tile never
// says "Not watching" while it still runs.
TEST(StationWindow, StopWatchingAsksThenInterruptsTheRunsUnderWay) {
  TWindowBench b;
  kiv::test::WriteText(b.Settings, "[STATION]\r\nPassSound=0\r\nFailSound=0\r\n");
  // On real time a test takes seconds: long enough to be stopped in the middle.
  b.Env = b.StandIns.Env();
  b.Env.MakeClock = [] { return std::make_unique<TRealClock>(); };
  int asked = 0;
  bool answer = false;
  b.ConfirmStop = [&](int runs) {
    ++asked;
    EXPECT_EQ(runs, 1);
    return answer;
  };
  auto w = b.Open({"good"});
  const TTileWidget* tile = nullptr;
  const auto waitFor = [&](const std::function<bool()>& done) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 10000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
  };
  w->butWatch->click();
  ASSERT_TRUE(waitFor([&] {
    const int i = w->Board().IndexOf("good");
    if (i < 0 || !w->Board().Tiles()[static_cast<std::size_t>(i)].Running) return false;
    tile = w->TileWidgets[static_cast<std::size_t>(i)];
    return true;
  }));

  w->butWatch->click();  // asked, and the operator says no: nothing changes
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(w->Watching());
  EXPECT_EQ(w->butWatch->text(), "Stop watching");
  EXPECT_EQ(w->Station().Running(), 1);

  answer = true;
  w->butWatch->click();
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(w->Watching());
  EXPECT_EQ(w->butWatch->text(), "Start watching");
  ASSERT_TRUE(w->Board().Tiles()[0].Running);  // its end is not in yet
  EXPECT_TRUE(tile->labJob->text().contains("being interrupted"))
      << tile->labJob->text().toStdString();
  EXPECT_NE(tile->palette().color(QPalette::Window), QColor(0xC8, 0xC8, 0xC8));

  ASSERT_TRUE(waitFor([&] { return w->Board().Tiles()[0].Verdict.has_value(); }));
  w->Station().WaitIdle();
  QCoreApplication::processEvents();
  EXPECT_TRUE(tile->labVerdict->text().startsWith("INTERRUPTED"))
      << tile->labVerdict->text().toStdString();
  EXPECT_EQ(tile->labJob->text(), "Not watching");
  EXPECT_EQ(w->Station().Running(), 0);
  {
    std::lock_guard<std::mutex> lock(b.Mutex);
    EXPECT_EQ(b.Recorded, std::vector<std::string>{"good"});
    EXPECT_EQ(b.Verdicts, std::vector<TVerdict>{TVerdict::Interrupted});
  }
}

namespace {

// Today's figures and last jobs as a store held them when the station started.
class TEarlierRuns final : public TCountSource {
 public:
  void Shown(const TCountedRun& run) override { Memory.Shown(run); }
  TDayCounts Today() override { return Memory.Today(); }
  std::vector<TLastJob> LastJobs() const override { return Jobs; }
  std::unique_ptr<TCountSource> Copy() const override {
    return std::make_unique<TEarlierRuns>(*this);
  }
  std::vector<TLastJob> Jobs;

 private:
  TMemoryCounts Memory;
};

TLastJob Passed(const std::string& port, std::string sha = BuiltInLimits().Id.Sha256) {
  TLastJob j;
  j.Port = port;
  j.Run = {NowUtcMs() - 60000, "SN-" + port, TLaneVerdict::Pass};
  j.LimitsSha256 = std::move(sha);
  return j;
}

}  // namespace

// Started again, the station leaves alone a programmer still plugged in whose last run today
// passed with the same job, supply and limits: its tile shows that verdict dimmed with its time,
// until the operator asks for a retest or unplugs and plugs it. A setting turns this off.
TEST(StationWindow, APassFromBeforeTheRestartIsNotRunAgainUnlessAsked) {
  TWindowBench b;
  for (const char* port : {"again", "other-limits", "replugged"})
    b.StandIns.Add(port);
  TEarlierRuns earlier;
  TLastJob failed = Passed("stuck");
  failed.Run.Verdict = TLaneVerdict::Fail;
  TLastJob updated = Passed("other-limits");
  updated.Job = TJob::Update;
  earlier.Jobs = {Passed("good"), Passed("again", std::string(64, '0')), failed, updated,
                  Passed("replugged")};
  b.Counts = &earlier;
  const std::string quiet = "[STATION]\r\nPassSound=0\r\nFailSound=0\r\n";
  kiv::test::WriteText(b.Settings, quiet);
  const auto ran = [&] {
    std::lock_guard<std::mutex> lock(b.Mutex);
    std::vector<std::string> ports = b.Recorded;
    std::sort(ports.begin(), ports.end());
    return ports;
  };
  {
    auto w = b.Open({"good", "again", "stuck", "other-limits", "replugged"});
    w->butWatch->click();
    w->Station().WaitIdle();
    QCoreApplication::processEvents();
    EXPECT_EQ(ran(), (std::vector<std::string>{"again", "other-limits", "stuck"}));
    const TTileWidget& kept = *w->TileWidgets[static_cast<std::size_t>(w->Board().IndexOf("good"))];
    EXPECT_EQ(kept.labVerdict->text(), "PASS");
    EXPECT_NE(kept.labVerdict->palette().color(QPalette::Window), QColor(0x1B, 0x8A, 0x2E));
    EXPECT_EQ(kept.labSerial->text(), "SN-good");
    EXPECT_TRUE(kept.labJob->text().contains(", before the restart"))
        << kept.labJob->text().toStdString();
    EXPECT_TRUE(kept.butRetest->isVisible());
    EXPECT_EQ(w->labSummary->text().left(13), "Today:  runs ");

    kept.butRetest->click();
    w->Station().WaitIdle();
    QCoreApplication::processEvents();
    EXPECT_EQ(ran(), (std::vector<std::string>{"again", "good", "other-limits", "stuck"}));
    EXPECT_EQ(kept.labVerdict->palette().color(QPalette::Window), QColor(0x1B, 0x8A, 0x2E));
    EXPECT_FALSE(kept.butRetest->isVisible());

    w->Station().PortChanged("replugged", false);
    w->Station().PortChanged("replugged", true);
    w->Station().WaitIdle();
    EXPECT_EQ(ran().size(), 5u);
    w->close();
  }
  {
    std::lock_guard<std::mutex> lock(b.Mutex);
    b.Recorded.clear();
  }
  kiv::test::WriteText(b.Settings, quiet + "KeepEarlierPass=0\r\n");
  auto w = b.Open({"good"});
  w->butWatch->click();
  w->Station().WaitIdle();
  EXPECT_EQ(ran(), std::vector<std::string>{"good"});
}

// What the station would run now, against a port's last job: the job, the supply and the limits
// for a test, the image for an update; only a pass counts, and a forced update never.
TEST(Station, APassCountsOnlyForTheSameJobLimitsAndImage) {
  const std::vector<std::uint8_t> image = CarriedImageBytes();
  const TBiosInfo info = UnscrambleRecord(image.data(), image.size());
  TLastJob update = Passed("p");
  update.Job = TJob::UpdateTest;
  update.ImageVersion = info.Version;
  update.ImageInfo = Text16(info.ProgInfo);
  update.ImageEndOffset = info.EndOffset();
  const TStationSetup now{TJob::UpdateTest};
  struct TCase {
    const char* What;
    std::function<void(TLastJob&, TStationSetup&)> Change;
    bool Same;
  };
  const TCase cases[] = {
      {"as now", [](TLastJob&, TStationSetup&) {}, true},
      {"failed", [](TLastJob& j, TStationSetup&) { j.Run.Verdict = TLaneVerdict::Fail; }, false},
      {"another job", [](TLastJob& j, TStationSetup&) { j.Job = TJob::Test; }, false},
      {"another supply", [](TLastJob&, TStationSetup& s) { s.PowerIndex = 1; }, false},
      {"other limits", [](TLastJob&, TStationSetup& s) { s.Limits.Id.Sha256 = "ab"; }, false},
      {"limits not known", [](TLastJob& j, TStationSetup&) { j.LimitsSha256.clear(); }, false},
      {"another image", [](TLastJob& j, TStationSetup&) { j.ImageVersion ^= 1; }, false},
      {"another image info", [](TLastJob& j, TStationSetup&) { j.ImageInfo += "x"; }, false},
      {"forced", [](TLastJob&, TStationSetup& s) { s.Force = true; }, false},
      {"an update alone, other limits",
       [](TLastJob& j, TStationSetup& s) {
         j.Job = s.Job = TJob::Update;
         j.LimitsSha256.clear();
       },
       true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TLastJob last = update;
    TStationSetup setup = now;
    c.Change(last, setup);
    EXPECT_EQ(PassedAsNow(last, setup, image), c.Same);
  }
}
