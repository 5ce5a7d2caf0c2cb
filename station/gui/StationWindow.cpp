#include "StationWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSoundEffect>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <cstdio>
#include <tuple>

#include "IniFile.h"
#include "ProgramFolder.h"
#include "Record.h"
#include "RemoteSlots.h"
#include "RunIdentity.h"
#include "RunOptions.h"

namespace kiv::station {

namespace {

// The top bar's letters; the tiles' follow their size (GridFor).
constexpr int TextPx = 18;
constexpr int SmallPx = 15;
constexpr int SummaryPx = 22;
constexpr int Spacing = 8;

const QColor PassGround(0x1B, 0x8A, 0x2E);
const QColor FailGround(0xC6, 0x28, 0x28);
const QColor ErrorGround(0xE0, 0x7A, 0x00);
const QColor IdleGround(0xE6, 0xE6, 0xE6);
const QColor IdleText(0x80, 0x80, 0x80);
const QColor GreyGround(0xC8, 0xC8, 0xC8);
const QColor GreyText(0x60, 0x60, 0x60);

QFont Px(int px, bool bold = false) {
  QFont f = QApplication::font();
  f.setPixelSize(px);
  f.setBold(bold);
  return f;
}

// A text of the station's own in the station's language.
QString QSay(TLanguage language, TStationText key, const std::vector<std::string>& values = {}) {
  return QString::fromStdString(station::Say(language, key, values));
}

// The tile's job in words: the run's own word in English, the language's elsewhere.
std::string JobWord(const std::string& job, TLanguage language) {
  const auto kind = ParseJob(job);
  if (!kind) return job;
  const TStationText key = *kind == TJob::Update       ? TStationText::TileJobUpdate
                           : *kind == TJob::UpdateTest ? TStationText::TileJobUpdateTest
                                                       : TStationText::TileJobTest;
  return station::Say(language, key);
}

QString Q(const std::string& s) {
  return QString::fromStdString(s);
}

// Only the two colours change in the widget's palette. A label draws no ground of its own, so
// without the automatic fill the first colour would not show.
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

// A verdict of a programmer that has gone, or on a station that no longer watches: its colour
// washed out towards the tile's grey, still to be told apart.
QColor Faded(const QColor& c) {
  // One third of the colour and two thirds of 0xD8 (216). The PASS green 27, 138, 46 becomes 153,
  // 190, 159: pale, but still green.
  return QColor((c.red() + 2 * 0xD8) / 3, (c.green() + 2 * 0xD8) / 3, (c.blue() + 2 * 0xD8) / 3);
}

QColor GroundOf(TLaneVerdict v) {
  switch (v) {
    case TLaneVerdict::Pass:
      return PassGround;
    case TLaneVerdict::Fail:
      return FailGround;
    case TLaneVerdict::Error:
      return ErrorGround;
  }
  // Reached only by a value outside the enum's three, which then shows as an error and not as a
  // pass.
  return ErrorGround;
}

}  // namespace

TTileWidget::TTileWidget(QWidget* parent) : QFrame(parent) {
  setFrameShape(QFrame::Box);
  setLineWidth(2);
  // The grid gives the size; the labels' texts never widen a tile.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(10, 6, 10, 8);
  v->setSpacing(4);
  labSlot = new QLabel(this);
  labSerial = new QLabel(this);
  labSerial->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  labSerial->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* head = new QHBoxLayout;
  head->addWidget(labSlot, 1);
  head->addWidget(labSerial);
  v->addLayout(head);
  labJob = new QLabel(this);
  v->addWidget(labJob);
  pbProgress = new QProgressBar(this);
  pbProgress->setRange(0, 100);
  pbProgress->setTextVisible(false);
  v->addWidget(pbProgress);
  labVerdict = new QLabel(this);
  labVerdict->setAlignment(Qt::AlignCenter);
  v->addWidget(labVerdict, 1);
  labDetail = new QLabel(this);
  labDetail->setWordWrap(true);
  labDetail->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  v->addWidget(labDetail);
  labInstruction = new QLabel(this);
  labInstruction->setWordWrap(true);
  labInstruction->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  v->addWidget(labInstruction);
  butRetest = new QPushButton(this);
  butRetest->hide();
  v->addWidget(butRetest, 0, Qt::AlignHCenter);
  for (QLabel* l : {labSlot, labJob, labDetail, labInstruction})
    l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  labVerdict->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
  Fit(Grid);
}

void TTileWidget::Fit(const TTileGrid& grid) {
  // Kept because Show takes DetailLines from it. A new grid can change how many lines fit, so
  // Relayout calls Fit first and redraws the tiles afterwards.
  Grid = grid;
  labSlot->setFont(Px(grid.NamePx, true));
  // Two thirds of the name's size, but at least 2 px above the plain text. With NamePx 30 and
  // TextPx 14 that is 20; with NamePx 18 it is 16, since 12 would be too small.
  labSerial->setFont(Px(std::max(grid.TextPx + 2, grid.NamePx * 2 / 3), true));
  labJob->setFont(Px(grid.TextPx));
  pbProgress->setFixedHeight(std::max(6, grid.TextPx / 2));
  labVerdict->setFont(Px(grid.VerdictPx, true));
  labVerdict->setMinimumHeight(grid.VerdictPx * 5 / 4);
  labDetail->setFont(Px(grid.TextPx));
  labInstruction->setFont(Px(grid.TextPx, true));
}

void TTileWidget::Show(const TTile& t, bool watching, const TStationSettings& settings) {
  // A run being interrupted is still a run: its tile stays lit until its verdict is in.
  const bool grey = (!watching && !t.Running) || t.Dimmed();
  Paint(this, grey ? GreyGround : Qt::white, grey ? GreyText : Qt::black);
  labSlot->setText(Q(t.Slot));
  setToolTip(Q(t.Port));
  labSerial->setText(t.Present || t.Verdict ? Q(t.Serial) : QString());
  const TLanguage language = settings.Language;
  const std::string jobWord = JobWord(t.Job, language);
  QString job;
  if (!watching && t.Running)
    job = QSay(language, TStationText::TileStopping, {jobWord});
  else if (!watching)
    job = QSay(language, TStationText::TileNotWatching);
  else if (!t.Present && t.Away)
    job = QSay(language, TStationText::TileAway, {*t.Away});
  else if (!t.Present)
    job = QSay(language, TStationText::TileEmpty);
  else if (t.Running && !t.Step.empty())
    job = QSay(language, TStationText::TileJobStep,
               {jobWord, Q(t.Step).section("\r\n", 0, 0).toStdString()});
  else if (t.EarlierMs)
    job = QSay(language, TStationText::TileDoneBefore,
               {jobWord, LocalTimeText(*t.EarlierMs).substr(11, 5)});
  else
    job = Q(jobWord);
  labJob->setText(job);
  butRetest->setText(QSay(language, TStationText::Retest));
  butRetest->setVisible(t.EarlierMs && t.Present && !t.Running && watching);
  pbProgress->setValue(t.Present ? t.Percent : 0);
  pbProgress->setVisible(t.Present && (watching || t.Running));

  if (!t.Verdict) {
    // Under way: how far, in the same large letters as the verdict to come.
    labVerdict->setText(t.Running ? QString("%1 %").arg(t.Percent) : QString());
    Paint(labVerdict, grey ? GreyGround : IdleGround, IdleText);
    labDetail->clear();
    labInstruction->clear();
    return;
  }
  const std::string verdict = t.Interrupted ? station::Say(language, TStationText::TileInterrupted)
                                            : LaneVerdictName(*t.Verdict);
  labVerdict->setText(t.NotRecorded ? QSay(language, TStationText::TileNotRecorded, {verdict})
                                    : Q(verdict));
  const QColor ground = GroundOf(*t.Verdict);
  Paint(labVerdict, grey ? Faded(ground) : ground, Qt::white);
  QStringList lines;
  for (const std::string& line : TileDetails(t, Grid.DetailLines, language))
    lines << Q(line);
  labDetail->setText(lines.join('\n'));
  const std::string& instruction =
      *t.Verdict == TLaneVerdict::Error && !settings.ErrorInstruction.empty()
          ? settings.ErrorInstruction
          : settings.Instruction;
  labInstruction->setText(*t.Verdict == TLaneVerdict::Pass || grey ? QString() : Q(instruction));
  Paint(labInstruction, grey ? GreyGround : Qt::white, GroundOf(*t.Verdict).darker(120));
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
  if (!Options.Counts) {
    OwnCounts = std::make_unique<TMemoryCounts>();
    Options.Counts = OwnCounts.get();
  }
  Tiles = std::make_unique<TBoard>(*Options.Counts, Settings.Slots);

  setWindowTitle("KIV-PROG Station");
  auto* central = new QWidget(this);
  auto* v = new QVBoxLayout(central);
  v->setContentsMargins(Spacing, Spacing, Spacing, Spacing);
  v->setSpacing(Spacing / 2);
  auto* bar = new QHBoxLayout;
  bar->setSpacing(12);
  butWatch = new QPushButton(central);
  butWatch->setFont(Px(TextPx, true));
  butWatch->setMinimumWidth(200);
  cbJob = new QComboBox(central);
  cbJob->setFont(Px(TextPx));
  const TLanguage language = Settings.Language;
  for (TStationText job : {TStationText::JobChoiceTest, TStationText::JobChoiceUpdate,
                           TStationText::JobChoiceUpdateTest})
    cbJob->addItem(QSay(language, job));
  cbJob->setCurrentIndex(static_cast<int>(Settings.Job));
  cbPower = new QComboBox(central);
  cbPower->setFont(Px(TextPx));
  for (const char* supply : SupplyTexts)
    cbPower->addItem(supply);
  cbPower->setCurrentIndex(Settings.PowerIndex);
  cbPassSound = new QCheckBox(QSay(language, TStationText::PassTone), central);
  cbPassSound->setFont(Px(TextPx));
  cbPassSound->setChecked(Settings.PassSound);
  cbFailSound = new QCheckBox(QSay(language, TStationText::FailTone), central);
  cbFailSound->setFont(Px(TextPx));
  cbFailSound->setChecked(Settings.FailSound);
  const auto field = [&](const std::string& value) {
    auto* ed = new QLineEdit(Q(value), central);
    ed->setFont(Px(TextPx));
    ed->setPlaceholderText(QSay(language, TStationText::ScanOrType));
    // Room for a name or an order number; narrower when the window is, so the line never makes
    // the window wider than the screen.
    ed->setMinimumWidth(80);
    ed->setMaximumWidth(200);
    ed->setClearButtonEnabled(true);
    return ed;
  };
  edOperator = field(Settings.Identity.Operator);
  edOrder = field(Settings.Identity.Order);
  labWatch = MakeLabel(central, SmallPx);
  // A long folder name gives way rather than widening the window.
  labWatch->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  labWatch->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  const auto caption = [&](TStationText text) {
    QLabel* l = MakeLabel(central, TextPx);
    l->setText(QSay(language, text));
    return l;
  };
  bar->addWidget(butWatch);
  bar->addWidget(caption(TStationText::JobCaption));
  bar->addWidget(cbJob);
  bar->addWidget(caption(TStationText::SupplyCaption));
  bar->addWidget(cbPower);
  bar->addWidget(cbPassSound);
  bar->addWidget(cbFailSound);
  labBacklog = MakeLabel(central, SmallPx, true);
  Paint(labBacklog, palette().color(QPalette::Window), FailGround);
  labBacklog->hide();
  bar->addWidget(labBacklog);
  bar->addWidget(labWatch, 1);
  v->addLayout(bar);
  // Who is at the station and for which order, beside today's figures, where the line has room.
  auto* line = new QHBoxLayout;
  line->setSpacing(12);
  labSummary = MakeLabel(central, SummaryPx, true);
  line->addWidget(labSummary, 1);
  labBundle = MakeLabel(central, TextPx);
  line->addWidget(labBundle);
  line->addWidget(caption(TStationText::OperatorCaption));
  line->addWidget(edOperator);
  line->addWidget(caption(TStationText::OrderCaption));
  line->addWidget(edOrder);
  v->addLayout(line);
  labNote = MakeLabel(central, SmallPx, true);
  labNote->setWordWrap(true);
  Paint(labNote, palette().color(QPalette::Window), FailGround);
  labNote->hide();
  v->addWidget(labNote);

  // No scroll area: every slot is always in sight, the grid and letters fit the window instead.
  panTiles = new QWidget(central);
  panTiles->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  Grid = new QGridLayout(panTiles);
  Grid->setContentsMargins(0, 0, 0, 0);
  Grid->setSpacing(Spacing);
  v->addWidget(panTiles, 1);
  setCentralWidget(central);
  resize(1024, 768);

  // F11 fills the screen and gives it back, as in most programs.
  auto* full = new QShortcut(QKeySequence(Qt::Key_F11), this);
  connect(full, &QShortcut::activated, this, [this] { FullScreen(!isFullScreen()); });

  connect(this, &TStationWindow::LaneNews, this, &TStationWindow::OnLaneNews, Qt::QueuedConnection);
  connect(butWatch, &QPushButton::clicked, this,
          [this] { IsWatching ? AskToStopWatching() : StartWatching(); });
  const auto changed = [this] {
    Settings.Job = static_cast<TJob>(cbJob->currentIndex());
    Settings.PowerIndex = cbPower->currentIndex();
    Settings.PassSound = cbPassSound->isChecked();
    Settings.FailSound = cbFailSound->isChecked();
    Lanes->SetSetup(Setup());
  };
  connect(cbJob, &QComboBox::currentIndexChanged, this, changed);
  connect(cbPower, &QComboBox::currentIndexChanged, this, changed);
  connect(cbPassSound, &QCheckBox::toggled, this, changed);
  connect(cbFailSound, &QCheckBox::toggled, this, changed);
  for (QLineEdit* ed : {edOperator, edOrder}) {
    connect(ed, &QLineEdit::editingFinished, this, &TStationWindow::IdentityEntered);
    // The next scan replaces the value rather than adding to it: after Enter, and whenever the
    // field is entered (a click, Tab).
    connect(ed, &QLineEdit::returnPressed, ed, &QLineEdit::selectAll);
    ed->installEventFilter(this);
  }

  connect(
      this, &TStationWindow::RecordFailed, this, [this](const QString& line) { Note(line); },
      Qt::QueuedConnection);
  connect(
      this, &TStationWindow::WatcherWarned, this, [this](const QString& line) { Note(line); },
      Qt::QueuedConnection);
  connect(
      this, &TStationWindow::FleetSaid, this, [this](const QString& line) { Note(line); },
      Qt::QueuedConnection);
  for (const std::string& problem : Settings.Problems)
    Note(QSay(Settings.Language, TStationText::SettingsProblem, {problem}));
  TLaneEnv env = Options.Env;
  if (Settings.Run.Image) env.ImageSource = [image = *Settings.Run.Image] { return image; };
  Image = env.ImageSource;
  if (Settings.KeepEarlierPass) Earlier = Options.Counts->LastJobs();
  Lanes = std::make_unique<TStation>(Setup(), env, [this](const TLaneEvent& e) {
    if (Options.Observe) Options.Observe(e);
    emit LaneNews(e);
  });
  if (Options.Backlog) {
    auto* poll = new QTimer(this);
    connect(poll, &QTimer::timeout, this, &TStationWindow::ShowBacklog);
    poll->start(1000);
  }
  TWatchPlace place = ParseWatch(Settings.Watch);
  labWatch->setText(place.Dir.empty()
                        ? QSay(Settings.Language, TStationText::SerialPorts)
                        : Q(place.Dir) + (place.Pattern == "*" ? "" : "/" + Q(place.Pattern)));
  StopWatching();
  Relayout();
  ShowSummary();
  ShowBundle();
  if (Settings.Watching) StartWatching();
}

TStationWindow::~TStationWindow() {
  // The lanes report to this window: they end before it goes.
  Lanes->Stop();
}

TStationSetup TStationWindow::Setup() const {
  const TStationSetup own{Settings.Job,        Settings.PowerIndex,      false,
                          Settings.Run.Limits, Settings.Run.NoDowngrade, Settings.Identity};
  return Options.Bundle ? UnderBundle(own, *Options.Bundle) : own;
}

void TStationWindow::IdentityEntered() {
  TRunIdentity entered = Settings.Identity;
  for (const auto& [ed, value, refused] :
       {std::tuple{edOperator, &entered.Operator, TStationText::OperatorNotTaken},
        std::tuple{edOrder, &entered.Order, TStationText::OrderNotTaken}}) {
    const std::string text(Trim(ed->text().toStdString()));
    if (const auto why = IdentityValueProblem(text)) {
      // Refused whole: a part of a wrong scan would name somebody else.
      Note(QSay(Settings.Language, refused, {*why}));
      ed->setText(Q(*value));
      continue;
    }
    *value = text;
  }
  if (entered.Operator == Settings.Identity.Operator && entered.Order == Settings.Identity.Order)
    return;
  Settings.Identity = entered;
  Lanes->SetSetup(Setup());
  // Kept at once, so a station that is switched off keeps who was at it and for which order.
  TIniFile ini(Options.SettingsFile);
  TStationSettings::SaveScanned(ini, Settings.Identity);
  ini.UpdateFile();
}

void TStationWindow::FullScreen(bool on) {
  if (!on) {
    showNormal();
    return;
  }
  // The screen's size first: without a window manager (a kiosk, a virtual X server) nobody else
  // gives the window the whole screen.
  if (QScreen* s = screen()) setGeometry(s->geometry());
  showFullScreen();
}

void TStationWindow::ShowBacklog() {
  const std::int64_t waiting = Options.Backlog ? Options.Backlog() : 0;
  labBacklog->setVisible(waiting > 0);
  labBacklog->setText(QSay(Settings.Language,
                           waiting == 1 ? TStationText::BacklogOne : TStationText::BacklogMany,
                           {std::to_string(waiting)}));
}

void TStationWindow::RunUnder(std::shared_ptr<const fleet::TVerifiedBundle> bundle) {
  Options.Bundle = std::move(bundle);
  Lanes->SetSetup(Setup());
  ShowBundle();
}

void TStationWindow::ShowBundle() {
  labBundle->setVisible(Options.Bundle != nullptr);
  if (!Options.Bundle) return;
  const TBundleId id = Options.Bundle->Id();
  labBundle->setText(QSay(Settings.Language, TStationText::WindowBundle,
                          {results::BundleNameAndVersion(id.Name, id.Version)}));
}

// With A, B and C shown, noting A again gives B, C, A, and noting D then gives C, A, D. The test
// is for hidden, not for visible: before the window is first shown no label counts as visible, and
// the constructor's notes would replace each other.
void TStationWindow::Note(const QString& line) {
  // The last three lines, each once: a store that fails on every run says so once, and the
  // tiles keep their room.
  QStringList shown = labNote->isHidden() ? QStringList() : labNote->text().split('\n');
  shown.removeAll(line);
  shown << line;
  while (shown.size() > 3)
    shown.removeFirst();
  labNote->setText(shown.join('\n'));
  labNote->show();
}

void TStationWindow::StartWatching() {
  // A limits or image file that cannot be used judges or writes nothing; a store that cannot be
  // used keeps nothing.
  for (const std::string& problem : {Settings.Run.Problem, Options.Unusable})
    if (!problem.empty()) {
      Note(QSay(Settings.Language, TStationText::NotWatchingBecause, {problem}));
      return;
    }
  Lanes->SetSetup(Setup());
  TWatchPlace place = ParseWatch(Settings.Watch);
  place.Match = Options.Match;
  // The first watching after a start leaves alone a programmer still plugged in that passed
  // today with what the station runs now; its tile shows when, and a retest runs it again.
  std::vector<TLastJob> passed;
  std::vector<std::string> leaveAlone;
  if (!Earlier.empty()) {
    const std::vector<std::uint8_t> image = Setup().Image ? *Setup().Image
                                            : Image       ? Image()
                                                          : std::vector<std::uint8_t>{};
    for (const TLastJob& job : Earlier)
      if (PassedAsNow(job, Setup(), image)) {
        passed.push_back(job);
        leaveAlone.push_back(job.Port);
      }
    Earlier.clear();
  }
  Tiles->Remember(passed);
  const TWarn warn = [this](const std::string& text) { emit WatcherWarned(Q(text)); };
  // Slots on a serial server are asked beside what the system shows plugged in.
  Lanes->Start(WithRemoteSlots(Options.MakeWatcher(place, warn), Settings.Slots, warn),
               std::move(leaveAlone));
  for (const std::string& port : Options.Simulated)
    Lanes->PortChanged(port, true);
  IsWatching = true;
  Tiles->SetWatching(true);
  butWatch->setText(QSay(Settings.Language, TStationText::StopWatching));
  ShowTiles();
}

void TStationWindow::AskToStopWatching() {
  const int runs = Lanes->Running();
  if (runs > 0) {
    const bool stop =
        Options.ConfirmStop
            ? Options.ConfirmStop(runs)
            : QMessageBox::question(
                  this, QSay(Settings.Language, TStationText::StopWatchingTitle),
                  QSay(Settings.Language,
                       runs == 1 ? TStationText::StopWatchingOne : TStationText::StopWatchingMany,
                       {std::to_string(runs)}),
                  QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel) == QMessageBox::Yes;
    if (!stop) return;
  }
  StopWatching();
}

void TStationWindow::StopWatching() {
  Lanes->StopWatchingAndRuns();
  IsWatching = false;
  Tiles->SetWatching(false);
  butWatch->setText(QSay(Settings.Language, TStationText::StartWatching));
  ShowTiles();
}

void TStationWindow::OnLaneNews(const TLaneEvent& e) {
  // TileWidgets[i] shows Tiles()[i], and this holds only while both have the same length. When the
  // event changed the number of tiles, Relayout must restore that before an index is used; it
  // redraws every tile as well.
  const std::size_t before = Tiles->Tiles().size();
  const int changed = Tiles->Apply(e);
  if (Tiles->Tiles().size() != before) {
    Relayout();
  } else if (changed >= 0) {
    const auto i = static_cast<std::size_t>(changed);
    TileWidgets[i]->Show(Tiles->Tiles()[i], IsWatching, Settings);
  }
  if (e.Kind == TLaneEvent::Finished) {
    // Only a Finished event is sure to carry a result, so it is not touched for the other kinds.
    const TLaneResult& r = *e.Result;
    Sound(r.Verdict());
    // One line per run, for whoever watches the station's output.
    std::printf("%s\t%s\t%s\t%lld\n", r.Port.c_str(),
                r.Serial().empty() ? "---" : r.Serial().c_str(), LaneVerdictName(r.Verdict()),
                static_cast<long long>(r.DurationMs));
    // Output into a pipe or a file is buffered in blocks; without the flush a reader would see a
    // run's line much later.
    std::fflush(stdout);
    ShowSummary();
    // Sent last, so that whoever listens finds the tile and the figures already up to date.
    emit RunShown(Q(r.Port));
  }
}

void TStationWindow::Sound(TLaneVerdict verdict) {
  const auto tone = ToneFor(verdict, Settings.PassSound, Settings.FailSound);
  if (!tone) return;
  // Both tones are made at the first one needed, so a station with its tones switched off writes
  // no files. ToneDir removes the folder when it is destroyed and therefore lives as long as the
  // window.
  if (!ToneDir) {
    // Made here, played from files of the window's own: nothing to ship or fetch.
    ToneDir = std::make_unique<QTemporaryDir>();
    const auto make = [this](TTone t, const char* name) {
      const QString path = ToneDir->filePath(name);
      QFile f(path);
      const std::vector<std::uint8_t> wav = ToneWav(t);
      if (f.open(QIODevice::WriteOnly))
        f.write(reinterpret_cast<const char*>(wav.data()), static_cast<qint64>(wav.size()));
      auto* effect = new QSoundEffect(this);
      effect->setSource(QUrl::fromLocalFile(path));
      return effect;
    };
    PassTone = make(TTone::Pass, "pass.wav");
    FailTone = make(TTone::Fail, "fail.wav");
  }
  (*tone == TTone::Pass ? PassTone : FailTone)->play();
  emit ToneStarted(static_cast<int>(*tone));
}

void TStationWindow::Relayout() {
  const auto& tiles = Tiles->Tiles();
  while (TileWidgets.size() > tiles.size()) {
    delete TileWidgets.back();
    TileWidgets.pop_back();
  }
  while (TileWidgets.size() < tiles.size()) {
    const std::size_t at = TileWidgets.size();
    TileWidgets.push_back(new TTileWidget(panTiles));
    connect(TileWidgets.back()->butRetest, &QPushButton::clicked, this, [this, at] {
      if (at < Tiles->Tiles().size()) Lanes->Retest(Tiles->Tiles()[at].Port);
    });
  }
  Shape = GridFor(static_cast<int>(tiles.size()), panTiles->width(), panTiles->height(), Spacing);
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const int at = static_cast<int>(i);
    Grid->addWidget(TileWidgets[i], at / Shape.Columns, at % Shape.Columns);
    TileWidgets[i]->Fit(Shape);
    TileWidgets[i]->show();
  }
  // Rows and columns of an earlier, larger grid give their room back.
  for (int c = 0; c < Grid->columnCount(); ++c)
    Grid->setColumnStretch(c, c < Shape.Columns ? 1 : 0);
  for (int r = 0; r < Grid->rowCount(); ++r)
    Grid->setRowStretch(r, r < Shape.Rows ? 1 : 0);
  ShowTiles();
}

void TStationWindow::ShowTiles() {
  // Bounded by both lengths, because StopWatching calls this from the constructor before Relayout
  // has made the first widget.
  for (std::size_t i = 0; i < TileWidgets.size() && i < Tiles->Tiles().size(); ++i)
    TileWidgets[i]->Show(Tiles->Tiles()[i], IsWatching, Settings);
}

void TStationWindow::resizeEvent(QResizeEvent* e) {
  QMainWindow::resizeEvent(e);
  // The tiles' room is known once the layout has placed the top bar.
  QMetaObject::invokeMethod(
      this, [this] { Relayout(); }, Qt::QueuedConnection);
}

void TStationWindow::ShowSummary() {
  const TDayCounts c = Tiles->Counts();
  const auto yield = c.YieldPercent();
  labSummary->setText(
      QSay(Settings.Language, TStationText::Today,
           {std::to_string(c.Runs), std::to_string(c.Passed), std::to_string(c.Failed),
            std::to_string(c.Errors), yield ? std::to_string(*yield) + " %" : std::string("-")}));
}

void TStationWindow::SaveSettings() {
  // Read afresh: the workbench window may have written its own keys since we started.
  TIniFile ini(Options.SettingsFile);
  // The constructor reads this back: a station closed while watching starts watching by itself the
  // next time.
  Settings.Watching = IsWatching;
  Settings.Slots = Tiles->Slots();
  Settings.Save(ini);
  ini.UpdateFile();
}

bool TStationWindow::eventFilter(QObject* watched, QEvent* e) {
  // Selected once the focus has settled: a click's own press would undo it at once.
  if (e->type() == QEvent::FocusIn && (watched == edOperator || watched == edOrder))
    QTimer::singleShot(0, static_cast<QLineEdit*>(watched), &QLineEdit::selectAll);
  // The event is passed on and not swallowed, since the field needs its own FocusIn to show the
  // cursor and take the typing.
  return QMainWindow::eventFilter(watched, e);
}

void TStationWindow::closeEvent(QCloseEvent* e) {
  SaveSettings();
  // Holds the window's thread until every lane has ended. The lanes can finish meanwhile because
  // their signals are queued; a signal that waited for the window would block both sides for good.
  Lanes->Stop();
  e->accept();
}

}  // namespace kiv::station
