#include "uMain.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QPainter>
#include <QPalette>
#include <QScreen>
#include <QSignalBlocker>
#include <QTabBar>
#include <algorithm>
#include <clocale>
#include <utility>

#include "Artwork.h"
#include "Fonts.h"
#include "HiddenStart.h"
#include "KeyState.h"
#include "Placement.h"
#include "ProgramFolder.h"
#include "Rfc2217Line.h"
#include "StrNatComp.h"
#include "Texts.h"
#include "uDebug.h"
#include "uMessageBox.h"
#include "ui_uMain.h"

// The carried image is a resource of this static library; it must be registered by name.
static void RegisterFirmware() {
  Q_INIT_RESOURCE(firmware);
}

namespace kiv {

namespace {

constexpr int ClientWidth = 491;
constexpr int ClientHeight = 368;
constexpr int StatusBarHeight = 19;
constexpr int StatusPanelWidth = 400;
constexpr int BaseFontHeight = 11;
constexpr int PinFontHeight = 13;
const QString BaseFont = QStringLiteral("MS Sans Serif");

// Colours of the design.
const QColor Silver(192, 192, 192);
const QColor Navy(0, 0, 128);
const QColor Maroon(128, 0, 0);
const QColor PinBlue(187, 221, 255);
const QColor NoticeTeal(64, 128, 128);

constexpr int TabTest = 0;
const QString StartTestCaption = QStringLiteral("Start Test");
const QString StartUpdateCaption = QStringLiteral("Start Update");

constexpr const char* SectionConfig = "CONFIG";
constexpr const char* SectionPlacement = "Main";

QString Q(const std::string& s) {
  return QString::fromStdString(s);
}

TRect ToRect(const QRect& r) {
  return {r.x(), r.y(), r.x() + r.width(), r.y() + r.height()};
}

// Colours go through the palette, not style sheets: a control under a style sheet does not take
// its parent's font, and the style sheet machinery is a good part of the window's start-up.
// An invalid colour leaves that part as it is; a ground colour fills the control's background.
void SetColours(QWidget* control, const QColor& text, const QColor& ground = {}) {
  QPalette palette = control->palette();
  if (text.isValid()) palette.setColor(QPalette::WindowText, text);
  if (ground.isValid()) {
    palette.setColor(QPalette::Window, ground);
    control->setAutoFillBackground(true);
  }
  control->setPalette(palette);
}

TScreens CurrentScreens(const QWidget& window) {
  const QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
  TScreens screens;
  if (!screen) return screens;
  const QRect desktop = screen->virtualGeometry();
  screens.DesktopWidth = desktop.width();
  screens.DesktopHeight = desktop.height();
  screens.PixelsPerInch = qRound(screen->logicalDotsPerInch());
  for (const QScreen* monitor : QGuiApplication::screens())
    screens.Monitors.push_back(ToRect(monitor->geometry()));
  return screens;
}

}  // namespace

TMain::TMain(TComIo& io, TClock& clock, TDebugSource debug, TMsgBox& box, TWindowSetup setup,
             QWidget* parent)
    : QMainWindow(parent),
      ui(std::make_unique<Ui::TMain>()),
      Setup(std::move(setup)),
      Bench(Adapter, io, clock),
      Debug(std::move(debug)),
      MsgBox(box) {
  // The window's font first, so the controls are built with it rather than changed afterwards.
  setFont(gui::PixelFont(BaseFont, BaseFontHeight));
  ui->setupUi(this);
  SetColours(ui->PanTop, {}, Silver);
  SetColours(ui->labNotice, Qt::white, NoticeTeal);
  SetColours(ui->panFooter, {}, Silver);
  SetColours(ui->bvlFooterTop, {}, Qt::white);
  for (QLabel* caption : {ui->labFirmwareVersionCaption, ui->labFirmwareInfoCaption,
                          ui->labVersionCaption, ui->labSerialCaption})
    SetColours(caption, Navy);
  for (QLabel* value : {ui->labFirmwareVersion, ui->labFirmwareInfo, ui->labVersion, ui->labSerial})
    SetColours(value, Maroon);
  // A fixed single border: no resizing and no maximise button.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  setFixedSize(ClientWidth, ClientHeight);

  ui->pcMain->tabBar()->setFont(gui::PixelFont(BaseFont, BaseFontHeight, true));
  ui->ButExit->setFont(gui::PixelFont(QStringLiteral("Verdana"), BaseFontHeight, true));
  ui->sBar->setFont(gui::PixelFont(QStringLiteral("Tahoma"), BaseFontHeight, true));
  ui->sBar->setFixedHeight(StatusBarHeight);
  StatusPanel = new QLabel(ui->sBar);
  StatusPanel->setObjectName(QStringLiteral("StatusPanel"));
  StatusPanel->setFixedWidth(StatusPanelWidth);
  StatusPanel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  ui->sBar->addWidget(StatusPanel);

  PinLabels = {nullptr, ui->labPin1, ui->labPin2, ui->labPin3, ui->labPin4, ui->labPin5,
               nullptr, ui->labPin7, nullptr,     ui->labPin9, ui->labPin10};
  PinImages = {nullptr, ui->imgPin1, ui->imgPin2, ui->imgPin3, ui->imgPin4, ui->imgPin5,
               nullptr, ui->imgPin7, nullptr,     ui->imgPin9, ui->imgPin10};
  const QFont pinFont = gui::PixelFont(BaseFont, PinFontHeight, true);
  for (QLabel* label : PinLabels) {
    if (!label) continue;
    label->setFont(pinFont);
    SetColours(label, {}, PinBlue);
  }
  ui->Image1->setPixmap(gui::ConnectorPicture(devicePixelRatioF()));

  // The carried image is one of the program's resources, found by its name.
  Bench.ImageSource = [] {
    static const bool registered = (RegisterFirmware(), true);
    (void)registered;
    QFile file(QStringLiteral(":/") + QString::fromLatin1(ImageResourceName));
    if (!file.open(QIODevice::ReadOnly))
      throw std::runtime_error(std::string("Resource ") + ImageResourceName + " not found");
    const QByteArray bytes = file.readAll();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  };

  // A port on a serial server is no device of this PC: it is typed in, and kept in the list.
  ui->cbPort->setEditable(true);
  ui->cbPort->setInsertPolicy(QComboBox::NoInsert);

  connect(ui->ButExit, &QPushButton::clicked, this, &TMain::ButExitClick);
  connect(ui->cbPort, &gui::TDropDownBox::DropDown, this, &TMain::cbPortDropDown);
  connect(ui->cbPower, &gui::TDropDownBox::DropDown, this, &TMain::cbPortDropDown);
  connect(ui->cbPower, &QComboBox::activated, this, &TMain::cbPowerChange);
  connect(ui->pcMain, &QTabWidget::currentChanged, this, &TMain::pcMainChange);
  connect(ui->butStart, &QPushButton::clicked, this, &TMain::butStartClick);

  FormCreate();
}

TMain::~TMain() = default;

// A built-in secret belongs in a setting: "AccessCode" in section CONFIG, when the technician's
// settings file has one. The program never writes it.
std::string TMain::AccessCode() const {
  return Ini->ReadString(SectionConfig, "AccessCode", kDefaultAccessCode);
}

std::string TMain::PortName() const {
  return ui->cbPort->currentText().toStdString();
}

void TMain::NoConnect() {
  Bench.NoConnect();
}

void TMain::BringToFront() {
  if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

// ---- Handlers ----

void TMain::FormCreate() {
  // The title comes with the carried image in the show step; until then there is none.
  setWindowTitle(QString());

  if (Setup.SettingsFile.empty())
    Setup.SettingsFile =
        (QCoreApplication::applicationDirPath() + '/' + SettingsFileName).toStdString();
  Ini = std::make_unique<TIniFile>(Setup.SettingsFile);
  RunFiles = TRunSettings::Read(*Ini);
  SetRemoteCaFile(Ini->ReadString(RemoteSection, "CaFile", ""));
  // The image named there is the one the window shows and writes.
  if (RunFiles.Image) Bench.ImageSource = [image = *RunFiles.Image] { return image; };

  // Voltages always show a point, whatever the user's regional settings say: for Qt's number
  // formatting and for the C library's.
  QLocale::setDefault(QLocale::c());
  std::setlocale(LC_NUMERIC, "C");
}

void TMain::FormShow() {
  // Without its image the program cannot build its title; the show step ends with the message.
  if (!LoadImageInfo()) return;
  ShowImageTitle();
  HiddenStartOption();

  const int power = Ini->ReadInteger(SectionConfig, "Power", 0);
  ui->cbPower->setCurrentIndex(power >= 0 && power < ui->cbPower->count() ? power : -1);
  const std::string port = Ini->ReadString(SectionConfig, "ComPort", "");
  FillPortList(Setup.StartPort.empty() ? port : Setup.StartPort);
  cbPowerChange(ui->cbPower->currentIndex());
  RestorePlacement();
  NoConnect();
  {
    const QSignalBlocker quiet(ui->pcMain);
    ui->pcMain->setCurrentIndex(TabTest);
  }
  pcMainChange(TabTest);
}

void TMain::FormClose() {
  SavePlacement();
  Ini->WriteString(SectionConfig, "ComPort", PortName());
  Ini->WriteInteger(SectionConfig, "Power", ui->cbPower->currentIndex());
  Ini->WriteString(SectionConfig, "Version", Bench.ProgTitle);
}

void TMain::ButExitClick() {
  close();
}

void TMain::cbPortDropDown() {
  FillPortList(PortName());
}

void TMain::cbPowerChange(int index) {
  DrawSwitch(index);
  ui->PanTop->repaint();
  Bench.SupplyChoice(index);
}

void TMain::pcMainChange(int index) {
  const bool test = index == TabTest;
  ui->labPower->setVisible(test);
  ui->cbPower->setVisible(test);
  ui->ImgSwitch->setVisible(test);
  if (test) {
    ui->butStart->setText(StartTestCaption);
    // The tabs stay usable while a run pumps events; coming back to TEST must not offer a
    // second run. The run enables the button itself when it ends.
    if (!RunUnderWay()) ui->butStart->setEnabled(true);
  } else {
    ui->butStart->setText(StartUpdateCaption);
    ui->Progress->setValue(0);
    LoadImageInfo();
  }
}

void TMain::butStartClick() {
  if (RunUnderWay()) return;
  // A limits or image file named in the settings that cannot be used: no run judges or writes by
  // something nobody chose.
  if (!RunFiles.Problem.empty()) {
    Message(RunFiles.Problem, mtError, Text::ErrorCaption, MsgBut(mbClose), true);
    return;
  }
  {
    Starting = true;
    struct TDone {
      bool& Flag;
      ~TDone() { Flag = false; }
    } done{Starting};
    // The tab shown at the click decides, even if the user switches while the run goes on.
    // The left Shift key is asked when the update compares the versions, not at the click.
    const TRunOptions options{SupplyFor(Bench.Supply.Index, RunFiles.Limits),
                              [] { return gui::LeftShiftHeld(); }, RunFiles.Limits,
                              RunFiles.NoDowngrade};
    if (ui->pcMain->currentIndex() == TabTest) {
      const TTestOutcome outcome = Bench.RunTest(options);
      if (Recorder)
        if (auto failure = Recorder->Record(outcome)) ShowRecordFailure(*failure);
    } else {
      const TUpdateOutcome outcome = Bench.RunUpdate(options);
      if (Recorder)
        if (auto failure = Recorder->Record(outcome)) ShowRecordFailure(*failure);
    }
  }
  // A close asked for while the run went on (the close box, a logout's signal) is carried out
  // now that the port is closed, and ends the program as EXIT would.
  if (std::exchange(CloseWhenDone, false)) close();
}

void TMain::ShowRecordFailure(const std::string& line) {
  // The run's own status stays first; the line follows it, and goes to the debug log as well.
  DebugLine(line);
  const QString status = StatusPanel->text();
  StatusPanel->setText(status.isEmpty() ? Q(line) : status + QStringLiteral(" | ") + Q(line));
  StatusPanel->setToolTip(Q(line));
}

void TMain::showEvent(QShowEvent* event) {
  if (!Shown) {
    Shown = true;
    FormShow();
  }
  QMainWindow::showEvent(event);
}

void TMain::closeEvent(QCloseEvent* event) {
  // EXIT is disabled while a run is under way; the close box must not leave halfway either,
  // nor be forgotten: the run closes the window when it has ended.
  if (RunUnderWay()) {
    CloseWhenDone = true;
    event->ignore();
    return;
  }
  FormClose();
  event->accept();
  emit Closed();
}

bool TMain::LoadImageInfo() {
  try {
    Bench.LoadImageInfo();
    return true;
  } catch (const std::exception& e) {
    Message(e.what(), mtError, Text::ErrorCaption, MsgBut(mbClose), true);
    return false;
  }
}

void TMain::ShowImageTitle() {
  Bench.ProgTitle = TWorkbench::TitleFor(Bench.RsBiosInfo.Version);
  // The task bar shows the main window's caption. Qt's application display name would be added
  // to every other window's caption as well ("Error - KIV-PROG Tool ..."), so the title is the
  // main window's alone.
  setWindowTitle(Q(Bench.ProgTitle));
}

void TMain::HiddenStartOption() {
  if (!IsAccessCodeStart(Setup.Arguments, AccessCode())) return;
  Debug().show();
  const QString exe = QCoreApplication::applicationFilePath();
  const std::string name =
      DistributionName(QFileInfo(exe).fileName().toStdString(), Bench.RsBiosInfo.Version);
  DebugLine(name);
  CopyToDistribution(exe.toStdString(), name);
}

// ---- Helpers of the handlers ----

void TMain::FillPortList(const std::string& wanted) {
  std::vector<std::string> items;
  if (auto names = Setup.Ports ? Setup.Ports() : std::nullopt) {
    items = std::move(*names);
    if (IsRemotePortName(wanted) && std::find(items.begin(), items.end(), wanted) == items.end())
      items.push_back(wanted);
    SortPortList(items);
    ui->cbPort->clear();
    for (const auto& name : items)
      ui->cbPort->addItem(Q(name));
  } else {
    for (int i = 0; i < ui->cbPort->count(); ++i)
      items.push_back(ui->cbPort->itemText(i).toStdString());
  }
  const bool present = std::any_of(items.begin(), items.end(), [&](const std::string& item) {
    return QString::compare(Q(item), Q(wanted), Qt::CaseInsensitive) == 0;
  });
  ui->cbPort->setCurrentIndex(
      SelectAfterFill(items, present || Setup.FallbackPort.empty() ? wanted : Setup.FallbackPort));
}

void TMain::DrawSwitch(int index) {
  const qreal dpr = devicePixelRatioF();
  const QPixmap picture = gui::SwitchPicture(index, dpr);
  if (picture.isNull()) return;
  if (SwitchCanvas.isNull() || SwitchCanvas.devicePixelRatio() != dpr) {
    SwitchCanvas = QPixmap(ui->ImgSwitch->size() * dpr);
    SwitchCanvas.setDevicePixelRatio(dpr);
    SwitchCanvas.fill(Qt::transparent);
  }
  {
    QPainter painter(&SwitchCanvas);
    painter.drawPixmap(0, 0, picture);
  }
  ui->ImgSwitch->setPixmap(SwitchCanvas);
}

void TMain::RestorePlacement() {
  const auto restore =
      kiv::RestorePlacement(*Ini, SectionPlacement, ToRect(frameGeometry()), CurrentScreens(*this));
  if (restore.Position) move(restore.Position->X, restore.Position->Y);
  if (!restore.State) return;
  Qt::WindowStates state = windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized);
  if (*restore.State == TShowState::Minimized) state |= Qt::WindowMinimized;
  // The window has no maximise button, but a stored maximised state is honoured all the same.
  if (*restore.State == TShowState::Maximized) state |= Qt::WindowMaximized;
  setWindowState(state);
}

void TMain::SavePlacement() {
  const Qt::WindowStates state = windowState();
  TWindowPlacement placement;
  if (state & Qt::WindowMinimized)
    placement.State = TShowState::Minimized;
  else if (state & Qt::WindowMaximized)
    placement.State = TShowState::Maximized;
  placement.RestoreToMaximized = (state & Qt::WindowMinimized) && (state & Qt::WindowMaximized);
  // Outside the normal state the window system keeps the normal client rectangle; the frame
  // around it is as wide as it is now.
  const QRect client = geometry(), outer = frameGeometry();
  const QRect normal = placement.State != TShowState::Normal && normalGeometry().isValid()
                           ? normalGeometry()
                           : client;
  placement.NormalRect =
      ToRect(normal.adjusted(outer.left() - client.left(), outer.top() - client.top(),
                             outer.right() - client.right(), outer.bottom() - client.bottom()));
  kiv::SavePlacement(*Ini, SectionPlacement, placement, CurrentScreens(*this));
}

bool TMain::RunUnderWay() const {
  return Starting || Bench.Busy();
}

QLabel* TMain::PinLabel(int pin) const {
  return pin >= 0 && pin < static_cast<int>(PinLabels.size()) ? PinLabels[pin] : nullptr;
}

QLabel* TMain::PinImage(int pin) const {
  return pin >= 0 && pin < static_cast<int>(PinImages.size()) ? PinImages[pin] : nullptr;
}

// ---- What the runs see ----

void TMain::SetStatus(const std::string& text) {
  StatusPanel->setText(Q(text));
}

void TMain::Pump() {
  QCoreApplication::processEvents();
}

void TMain::SetEnabled(TControl control, bool enabled) {
  switch (control) {
    case TControl::butStart:
      ui->butStart->setEnabled(enabled);
      break;
    case TControl::cbPort:
      ui->cbPort->setEnabled(enabled);
      break;
    case TControl::cbPower:
      ui->cbPower->setEnabled(enabled);
      break;
    case TControl::ButExit:
      ui->ButExit->setEnabled(enabled);
      break;
  }
}

void TMain::SetPinLabel(int pin, const std::string& text) {
  if (QLabel* label = PinLabel(pin)) label->setText(Q(text));
}

void TMain::SetPinIcon(int pin, int icon) {
  QLabel* image = PinImage(pin);
  if (!image) return;
  const qreal dpr = devicePixelRatioF();
  const QPixmap picture = icon >= 1 && icon <= 5 ? gui::ResultIcon(icon, dpr) : QPixmap();
  if (picture.isNull()) {
    image->hide();
    return;
  }
  QPixmap canvas(image->size() * dpr);
  canvas.setDevicePixelRatio(dpr);
  canvas.fill(Qt::white);
  {
    QPainter painter(&canvas);
    painter.drawPixmap(0, 0, picture);
  }
  image->setPixmap(canvas);
  image->show();
}

void TMain::SetVersion(const std::string& text) {
  ui->labVersion->setText(Q(text));
}

void TMain::SetSerial(const std::string& text) {
  ui->labSerial->setText(Q(text));
}

void TMain::SetFirmwareLabels(const std::string& version, const std::string& info) {
  ui->labFirmwareVersion->setText(Q(version));
  ui->labFirmwareInfo->setText(Q(info));
}

void TMain::SetProgressRange(int minimum, int maximum) {
  ui->Progress->setRange(minimum, maximum);
}

void TMain::SetProgress(int position) {
  // A last block past the end offset reaches beyond the maximum; the bar then shows full.
  ui->Progress->setValue(std::clamp(position, ui->Progress->minimum(), ui->Progress->maximum()));
}

int TMain::Message(const std::string& text, TMsgDlgType type, const std::string& caption,
                   TMsgBut buttons, bool beep) {
  return MsgBox.Execute(Q(text), type, Q(caption), buttons, beep);
}

void TMain::DebugLine(const std::string& line) {
  DebugLog.push_back(line);
  Debug().Line(line);
}

}  // namespace kiv
