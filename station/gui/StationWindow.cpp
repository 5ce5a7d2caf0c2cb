#include "StationWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <cstdio>

#include "IniFile.h"
#include "ProgramFolder.h"
#include "RunOptions.h"

namespace kiv::station {

namespace {

// Read from two metres: the verdict in letters of 72 pixels, everything else at least 18.
constexpr int VerdictPx = 72;
constexpr int SerialPx = 26;
constexpr int TextPx = 18;
constexpr int SmallPx = 15;

const QColor PassGround(0x1B, 0x8A, 0x2E);
const QColor FailGround(0xC6, 0x28, 0x28);
const QColor ErrorGround(0xE0, 0x7A, 0x00);
const QColor IdleGround(0xE6, 0xE6, 0xE6);

QFont Px(int px, bool bold = false) {
  QFont f = QApplication::font();
  f.setPixelSize(px);
  f.setBold(bold);
  return f;
}

QString Q(const std::string& s) {
  return QString::fromStdString(s);
}

// The dialogs' "\r\n" as a plain line break.
QString Lines(const std::string& text) {
  return Q(text).replace("\r\n", "\n");
}

void Paint(QWidget* w, const QColor& ground, const QColor& text) {
  QPalette p = w->palette();
  p.setColor(QPalette::Window, ground);
  p.setColor(QPalette::WindowText, text);
  w->setPalette(p);
  w->setAutoFillBackground(true);
}

QLabel* MakeLabel(QWidget* parent, int px, bool bold = false) {
  auto* l = new QLabel(parent);
  l->setFont(Px(px, bold));
  return l;
}

}  // namespace

TTileWidget::TTileWidget(QWidget* parent) : QFrame(parent) {
  setFrameShape(QFrame::Box);
  setLineWidth(2);
  setMinimumSize(440, 330);
  Paint(this, Qt::white, Qt::black);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(12, 10, 12, 12);
  v->setSpacing(6);
  labSerial = MakeLabel(this, SerialPx, true);
  labPort = MakeLabel(this, SmallPx);
  labPort->setTextInteractionFlags(Qt::TextSelectableByMouse);
  labJob = MakeLabel(this, SmallPx);
  auto* head = new QHBoxLayout;
  head->addWidget(labSerial, 1);
  head->addWidget(labJob);
  v->addLayout(head);
  v->addWidget(labPort);
  pbProgress = new QProgressBar(this);
  pbProgress->setRange(0, 100);
  pbProgress->setTextVisible(false);
  pbProgress->setFixedHeight(18);
  v->addWidget(pbProgress);
  labStep = MakeLabel(this, TextPx);
  v->addWidget(labStep);
  labVerdict = MakeLabel(this, VerdictPx, true);
  labVerdict->setAlignment(Qt::AlignCenter);
  labVerdict->setMinimumHeight(110);
  v->addWidget(labVerdict, 1);
  labDetail = MakeLabel(this, TextPx, true);
  labDetail->setWordWrap(true);
  labDetail->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  v->addWidget(labDetail);
}

void TTileWidget::Show(const TTile& t) {
  labSerial->setText(Q(t.Serial));
  labPort->setText(Q(t.Port));
  labJob->setText(Q(t.Job));
  pbProgress->setValue(t.Percent);
  labStep->setText(Lines(t.Step).section('\n', 0, 0));
  if (!t.Verdict) {
    // Under way: how far, in the same large letters as the verdict to come.
    labVerdict->setText(t.Step.empty() ? QString() : QString("%1 %").arg(t.Percent));
    Paint(labVerdict, IdleGround, Qt::darkGray);
    labDetail->clear();
    return;
  }
  labVerdict->setText(LaneVerdictName(*t.Verdict));
  switch (*t.Verdict) {
    case TLaneVerdict::Pass:
      Paint(labVerdict, PassGround, Qt::white);
      labDetail->clear();
      break;
    case TLaneVerdict::Fail: {
      Paint(labVerdict, FailGround, Qt::white);
      QStringList pins;
      for (const std::string& p : t.FailingPins)
        pins << Q(p);
      labDetail->setText(pins.join('\n'));
      break;
    }
    case TLaneVerdict::Error:
      Paint(labVerdict, ErrorGround, Qt::white);
      labDetail->setText(Lines(t.FailureText) +
                         (t.FailureCause ? "\n" + Q(*t.FailureCause) : QString()));
      break;
  }
}

TStationWindow::TStationWindow(TOptions options, QWidget* parent)
    : QMainWindow(parent), Options(std::move(options)) {
  qRegisterMetaType<kiv::station::TLaneEvent>();
  if (Options.SettingsFile.empty())
    Options.SettingsFile =
        (QCoreApplication::applicationDirPath() + '/' + SettingsFileName).toStdString();
  if (!Options.MakeWatcher) Options.MakeWatcher = MakeSystemPortWatcher;
  Settings.Load(TIniFile(Options.SettingsFile));
  if (!Options.Watch.empty()) Settings.Watch = Options.Watch;

  setWindowTitle("KIV-PROG Station");
  auto* central = new QWidget(this);
  auto* v = new QVBoxLayout(central);
  auto* bar = new QHBoxLayout;
  bar->setSpacing(12);
  butWatch = new QPushButton(central);
  butWatch->setFont(Px(TextPx, true));
  butWatch->setMinimumWidth(200);
  cbJob = new QComboBox(central);
  cbJob->setFont(Px(TextPx));
  cbJob->addItems({"Test", "Update", "Update + test"});
  cbJob->setCurrentIndex(static_cast<int>(Settings.Job));
  cbPower = new QComboBox(central);
  cbPower->setFont(Px(TextPx));
  for (const char* supply : SupplyTexts)
    cbPower->addItem(supply);
  cbPower->setCurrentIndex(Settings.PowerIndex);
  cbSound = new QCheckBox("Sound", central);
  cbSound->setFont(Px(TextPx));
  cbSound->setChecked(Settings.Sound);
  labWatch = MakeLabel(central, SmallPx);
  // A long folder name gives way to the summary rather than widening the window.
  labWatch->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  labSummary = MakeLabel(central, TextPx, true);
  const auto caption = [&](const char* text) {
    QLabel* l = MakeLabel(central, TextPx);
    l->setText(text);
    return l;
  };
  bar->addWidget(butWatch);
  bar->addWidget(caption("Job"));
  bar->addWidget(cbJob);
  bar->addWidget(caption("Supply"));
  bar->addWidget(cbPower);
  bar->addWidget(cbSound);
  bar->addWidget(labWatch, 1);
  bar->addWidget(labSummary);
  v->addLayout(bar);
  labNote = MakeLabel(central, SmallPx, true);
  labNote->setWordWrap(true);
  Paint(labNote, palette().color(QPalette::Window), FailGround);
  labNote->hide();
  v->addWidget(labNote);

  auto* scroll = new QScrollArea(central);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  panTiles = new QWidget(scroll);
  Grid = new QGridLayout(panTiles);
  Grid->setSpacing(12);
  Grid->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  scroll->setWidget(panTiles);
  v->addWidget(scroll, 1);
  setCentralWidget(central);
  resize(940, 760);

  connect(this, &TStationWindow::LaneNews, this, &TStationWindow::OnLaneNews, Qt::QueuedConnection);
  connect(butWatch, &QPushButton::clicked, this,
          [this] { IsWatching ? StopWatching() : StartWatching(); });
  const auto changed = [this] {
    Settings.Job = static_cast<TJob>(cbJob->currentIndex());
    Settings.PowerIndex = cbPower->currentIndex();
    Settings.Sound = cbSound->isChecked();
    Lanes->SetSetup(Setup());
  };
  connect(cbJob, &QComboBox::currentIndexChanged, this, changed);
  connect(cbPower, &QComboBox::currentIndexChanged, this, changed);
  connect(cbSound, &QCheckBox::toggled, this, changed);

  const auto note = [this](const QString& line) {
    labNote->setText(line);
    labNote->show();
  };
  connect(this, &TStationWindow::RecordFailed, this, note, Qt::QueuedConnection);
  connect(this, &TStationWindow::WatcherWarned, this, note, Qt::QueuedConnection);
  Lanes = std::make_unique<TStation>(
      Setup(), Options.Env, [this](const TLaneEvent& e) { emit LaneNews(e); },
      [this](const TLaneResult& r) {
        if (!Options.Record) return;
        if (const auto failure = Options.Record(r))
          emit RecordFailed(QString::fromStdString(*failure));
      });
  const TWatchPlace place = ParseWatch(Settings.Watch);
  labWatch->setText(place.Dir.empty()
                        ? QString("serial ports")
                        : Q(place.Dir) + (place.Pattern == "*" ? "" : "/" + Q(place.Pattern)));
  StopWatching();
  ShowSummary();
  if (Settings.Watching) StartWatching();
}

TStationWindow::~TStationWindow() {
  // The lanes report to this window: they end before it goes.
  Lanes->Stop();
}

TStationSetup TStationWindow::Setup() const {
  return {Settings.Job, Settings.PowerIndex, false};
}

void TStationWindow::StartWatching() {
  Lanes->SetSetup(Setup());
  Lanes->Start(Options.MakeWatcher(ParseWatch(Settings.Watch), [this](const std::string& text) {
    emit WatcherWarned(Q(text));
  }));
  for (const std::string& port : Options.Simulated)
    Lanes->PortChanged(port, true);
  IsWatching = true;
  butWatch->setText("Stop watching");
}

void TStationWindow::StopWatching() {
  Lanes->StopWatching();
  IsWatching = false;
  butWatch->setText("Start watching");
}

void TStationWindow::OnLaneNews(const TLaneEvent& e) {
  const int before = static_cast<int>(Tiles.Tiles().size());
  const int changed = Tiles.Apply(e);
  if (static_cast<int>(Tiles.Tiles().size()) != before) {
    Relayout();
  } else if (changed >= 0) {
    TileWidgets[static_cast<std::size_t>(changed)]->Show(
        Tiles.Tiles()[static_cast<std::size_t>(changed)]);
  }
  if (e.Kind == TLaneEvent::Finished) {
    const TLaneResult& r = *e.Result;
    if (Settings.Sound) QApplication::beep();
    // One line per run, for whoever watches the station's output.
    std::printf("%s\t%s\t%s\t%lld\n", r.Port.c_str(),
                r.Serial().empty() ? "---" : r.Serial().c_str(), LaneVerdictName(r.Verdict()),
                static_cast<long long>(r.DurationMs));
    std::fflush(stdout);
    ShowSummary();
    emit RunShown(Q(r.Port));
  }
}

void TStationWindow::Relayout() {
  const auto& tiles = Tiles.Tiles();
  while (TileWidgets.size() > tiles.size()) {
    delete TileWidgets.back();
    TileWidgets.pop_back();
  }
  while (TileWidgets.size() < tiles.size())
    TileWidgets.push_back(new TTileWidget(panTiles));
  const int n = static_cast<int>(tiles.size());
  const int columns = n <= 1 ? 1 : n <= 4 ? 2 : n <= 9 ? 3 : 4;
  for (int i = 0; i < n; ++i) {
    Grid->addWidget(TileWidgets[static_cast<std::size_t>(i)], i / columns, i % columns);
    TileWidgets[static_cast<std::size_t>(i)]->Show(tiles[static_cast<std::size_t>(i)]);
    TileWidgets[static_cast<std::size_t>(i)]->show();
  }
}

void TStationWindow::ShowSummary() {
  const TStationSummary s = Lanes->Summary();
  labSummary->setText(QString("runs %1   PASS %2   FAIL %3   ERROR %4")
                          .arg(s.All.Runs)
                          .arg(s.All.Passed)
                          .arg(s.All.Failed)
                          .arg(s.All.Errors));
}

void TStationWindow::SaveSettings() {
  // Read afresh: the workbench window may have written its own keys since we started.
  TIniFile ini(Options.SettingsFile);
  Settings.Watching = IsWatching;
  Settings.Save(ini);
  ini.UpdateFile();
}

void TStationWindow::closeEvent(QCloseEvent* e) {
  SaveSettings();
  Lanes->Stop();
  e->accept();
}

}  // namespace kiv::station
