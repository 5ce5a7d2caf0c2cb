#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <clocale>
#include <cstdio>

#include "Artwork.h"
#include "Assembly.h"
#include "Format.h"
#include "QtApp.h"
#include "ScriptedLine.h"
#include "TempDir.h"

namespace kiv {
namespace {

using test::ReadText;
using test::TTempDir;
using test::WriteText;
using TPorts = std::optional<std::vector<std::string>>;

std::vector<std::string> Items(const QComboBox& box) {
  std::vector<std::string> items;
  for (int i = 0; i < box.count(); ++i)
    items.push_back(box.itemText(i).toStdString());
  return items;
}

bool SamePicture(const QPixmap& a, const QPixmap& b) {
  const auto format = QImage::Format_ARGB32_Premultiplied;
  return !a.isNull() && !b.isNull() &&
         a.toImage().convertToFormat(format) == b.toImage().convertToFormat(format);
}

class MainWindow : public testing::Test {
 protected:
  // Creates and shows the window as the program does, with settingsText in its file (none
  // when empty).
  void Start(const std::string& settingsText = "") {
    if (!settingsText.empty()) WriteText(IniPath, settingsText);
    TWindowSetup setup;
    setup.Ports = [this] {
      ++PortQueries;
      return Ports;
    };
    setup.SettingsFile = IniPath;
    setup.FallbackPort = FallbackPort;
    Window = std::make_unique<TAssembly>(Line, Clock, std::move(setup));
    Main = &Window->Main();
    Main->show();
  }

  // Closes the window and writes the file as the program does when it ends; reads it anew.
  TIniFile CloseAndWrite() {
    Main->close();
    EXPECT_TRUE(Main->Settings().UpdateFile());
    return TIniFile(IniPath);
  }

  template <class T>
  T& Get(const char* name) {
    T* widget = Main->findChild<T*>(name);
    if (!widget) ADD_FAILURE() << "no control " << name;
    return *widget;
  }
  QComboBox& cbPort() { return Get<QComboBox>("cbPort"); }
  QComboBox& cbPower() { return Get<QComboBox>("cbPower"); }
  QLabel& ImgSwitch() { return Get<QLabel>("ImgSwitch"); }
  QPixmap Switch(int index) { return gui::SwitchPicture(index, Main->devicePixelRatioF()); }

  TTempDir Dir;
  std::string IniPath = Dir / "Kiv-Tool.ini";
  TPorts Ports = std::vector<std::string>{"COM10", "COM3", "COM1"};
  int PortQueries = 0;
  TVirtualClock Clock;
  test::TScriptedLine Line{Clock};
  std::string FallbackPort;
  std::unique_ptr<TAssembly> Window;
  TMain* Main = nullptr;
};

TEST_F(MainWindow, FirstStartWithoutSettingsFile) {
  Start();
  // The title comes from the carried image's version; the UPDATE tab shows its record.
  EXPECT_EQ(Main->windowTitle(), "KIV-PROG Tool v4.7.5");
  EXPECT_EQ(Main->findChild<QLabel*>("labFirmwareVersion")->text(), "v4.7");
  EXPECT_EQ(Main->findChild<QLabel*>("labFirmwareInfo")->text(), "KIV-PROG FW 4.7");
  EXPECT_EQ(cbPower().currentIndex(), 0);
  EXPECT_EQ(cbPower().currentText(), "3,3 V");
  EXPECT_EQ(Main->Workbench().Supply.Voltage, 330);
  EXPECT_EQ(Main->Workbench().Supply.Tolerance, 20);
  EXPECT_TRUE(SamePicture(ImgSwitch().pixmap(), Switch(0)));
  EXPECT_EQ(Items(cbPort()), (std::vector<std::string>{"COM1", "COM3", "COM10"}));
  EXPECT_EQ(Main->PortName(), "COM1");
  EXPECT_EQ(Get<QTabWidget>("pcMain").currentIndex(), 0);
  EXPECT_EQ(Get<QPushButton>("butStart").text(), "Start Test");
  EXPECT_TRUE(Get<QPushButton>("butStart").isEnabled());

  const std::pair<int, const char*> pins[] = {{10, "GND"}, {9, "MISO"}, {7, "SCK"}, {5, "RESET"},
                                              {4, "UPDI"}, {3, "OSZ"},  {2, "VCC"}, {1, "MOSI"}};
  for (const auto& [pin, name] : pins) {
    const std::string n = std::to_string(pin);
    EXPECT_EQ(Get<QLabel>(("labPin" + n).c_str()).text(), name);
    EXPECT_FALSE(Get<QLabel>(("imgPin" + n).c_str()).isVisible()) << pin;
  }
  EXPECT_EQ(Main->findChild<QLabel*>("labPin6"), nullptr);
  EXPECT_EQ(Main->findChild<QLabel*>("imgPin8"), nullptr);
  EXPECT_EQ(Get<QLabel>("labVersion").text(), "---");
  EXPECT_EQ(Get<QLabel>("labSerial").text(), "---");
  EXPECT_EQ(Get<QLabel>("StatusPanel").text(), "");
  EXPECT_EQ(Window->BuiltDebug(), nullptr);  // built on first use only

  const TIniFile written = CloseAndWrite();
  EXPECT_EQ(written.Find("CONFIG", "ComPort"), "COM1");
  EXPECT_EQ(written.Find("CONFIG", "Power"), "0");
}

// Every control shows the window's 11-pixel font unless it was given one of its own, the
// controls on the coloured panels included.
TEST_F(MainWindow, ControlsKeepTheDesignedFontHeights) {
  Start();
  const std::pair<const char*, int> controls[] = {
      {"labComPort", 11}, {"cbPort", 11},    {"labPower", 11},   {"cbPower", 11},
      {"butStart", 11},   {"labNotice", 11}, {"labPin9", 13},    {"labFirmwareVersion", 11},
      {"labVersion", 11}, {"ButExit", 11},   {"StatusPanel", 11}};
  for (const auto& [name, pixels] : controls)
    EXPECT_EQ(Get<QWidget>(name).font().pixelSize(), pixels) << name;
}

TEST_F(MainWindow, AppliesStoredSettingsAndWritesThemBack) {
  struct Case {
    const char* Name;
    TPorts Ports;
    std::string Config;
    int PowerIndex;
    std::uint16_t Voltage, Tolerance;
    std::string Port;  // selected, and written back
    std::string PowerWritten;
  };
  const std::vector<std::string> three{"COM10", "COM3", "COM1"};
  const Case cases[] = {
      {"5 V and a port in other letter case", three, "Power=1\nComPort=com3\n", 1, 500, 50, "COM3",
       "1"},
      {"a stored port that is gone", three, "Power=0\nComPort=COM7\n", 0, 330, 20, "COM1", "0"},
      {"a stored port on a serial server", three, "Power=0\nComPort=rfc2217://10.0.0.5:4001\n", 0,
       330, 20, "rfc2217://10.0.0.5:4001", "0"},
      {"Power 5", three, "Power=5\nComPort=COM10\n", -1, 500, 50, "COM10", "-1"},
      {"Power -1", three, "Power=-1\n", -1, 500, 50, "COM1", "-1"},
      {"Power empty", three, "Power=\n", 0, 330, 20, "COM1", "0"},
      {"Power not a number counts as missing", three, "Power=one\n", 0, 330, 20, "COM1", "0"},
      {"no port at all", std::vector<std::string>{}, "ComPort=COM3\n", 0, 330, 20, "", "0"},
      {"port list unreadable", std::nullopt, "ComPort=COM3\n", 0, 330, 20, "", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(IniPath);
    Ports = c.Ports;
    Start("[Config]\n" + c.Config);
    EXPECT_EQ(cbPower().currentIndex(), c.PowerIndex);
    EXPECT_EQ(Main->Workbench().Supply.Voltage, c.Voltage);
    EXPECT_EQ(Main->Workbench().Supply.Tolerance, c.Tolerance);
    if (c.PowerIndex < 0)
      EXPECT_TRUE(ImgSwitch().pixmap().isNull());
    else
      EXPECT_TRUE(SamePicture(ImgSwitch().pixmap(), Switch(c.PowerIndex)));
    EXPECT_EQ(Main->PortName(), c.Port);
    EXPECT_EQ(cbPort().currentIndex() < 0, c.Port.empty());

    const TIniFile written = CloseAndWrite();
    EXPECT_EQ(written.Find("CONFIG", "ComPort"), c.Port);
    EXPECT_EQ(written.Find("CONFIG", "Power"), c.PowerWritten);
  }
}

// Started with the stand-in, the window offers its port and takes it when the stored port is not
// there, so Start Test works at once; a stored port that is there still wins.
TEST_F(MainWindow, TheFallbackPortStandsInForAStoredPortThatIsGone) {
  struct Case {
    const char* Stored;
    const char* Fallback;
    const char* Selected;
  };
  const Case cases[] = {
      {"com3", "Simulator", "COM3"},  {"COM7", "Simulator", "Simulator"},
      {"", "Simulator", "Simulator"}, {"COM7", "", "COM1"},
      {"COM7", "Gone", "COM1"},
  };
  Ports = std::vector<std::string>{"COM10", "Simulator", "COM3", "COM1"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Stored) + " / " + c.Fallback);
    std::filesystem::remove(IniPath);
    FallbackPort = c.Fallback;
    Start(std::string("[CONFIG]\nComPort=") + c.Stored + "\n");
    EXPECT_EQ(Main->PortName(), c.Selected);
    Window.reset();
  }
}

TEST_F(MainWindow, PickingASupplyDrawsItsSwitchOverTheOldOne) {
  Start("[CONFIG]\nPower=7\n");
  ASSERT_TRUE(ImgSwitch().pixmap().isNull());
  for (const int index : {1, 0, 1}) {
    cbPower().setCurrentIndex(index);
    emit cbPower().activated(index);
    EXPECT_TRUE(SamePicture(ImgSwitch().pixmap(), Switch(index))) << index;
    EXPECT_EQ(Main->Workbench().Supply.Voltage, index == 0 ? 330 : 500);
  }
}

TEST_F(MainWindow, OpeningEitherListRefreshesPortsAndKeepsTheChoice) {
  for (const char* box : {"cbPort", "cbPower"}) {
    SCOPED_TRACE(box);
    Ports = std::vector<std::string>{"COM10", "COM3", "COM1"};
    Start("[CONFIG]\nComPort=COM3\n");
    QComboBox& list = Get<QComboBox>(box);
    const auto open = [&list] {
      list.showPopup();
      list.hidePopup();
    };

    Ports = std::vector<std::string>{"COM4", "COM20", "com3", "COM2"};
    open();
    EXPECT_EQ(Items(cbPort()), (std::vector<std::string>{"COM2", "com3", "COM4", "COM20"}));
    EXPECT_EQ(Main->PortName(), "com3");

    Ports = std::nullopt;  // the system's list cannot be read: the items stay
    open();
    EXPECT_EQ(Items(cbPort()), (std::vector<std::string>{"COM2", "com3", "COM4", "COM20"}));
    EXPECT_EQ(Main->PortName(), "com3");

    Ports = std::vector<std::string>{"COM9", "COM1"};  // the chosen port is gone
    open();
    EXPECT_EQ(Main->PortName(), "COM1");

    // A port on a serial server, typed in, stays through every refresh.
    cbPort().setEditText("rfc2217://127.0.0.1:4001");
    open();
    EXPECT_EQ(Main->PortName(), "rfc2217://127.0.0.1:4001");
    EXPECT_EQ(Items(cbPort()),
              (std::vector<std::string>{"COM1", "COM9", "rfc2217://127.0.0.1:4001"}));
    Main->close();
  }
}

TEST_F(MainWindow, TabSwitchBothWays) {
  Start();
  auto& tabs = Get<QTabWidget>("pcMain");
  auto& start = Get<QPushButton>("butStart");
  auto& progress = Get<QProgressBar>("Progress");
  Main->SetProgressRange(0, 80);
  Main->SetProgress(40);
  Main->SetEnabled(TControl::butStart, false);

  tabs.setCurrentIndex(1);
  for (const QWidget* w : {static_cast<QWidget*>(&Get<QLabel>("labPower")),
                           static_cast<QWidget*>(&cbPower()), static_cast<QWidget*>(&ImgSwitch())})
    EXPECT_FALSE(w->isVisible()) << w->objectName().toStdString();
  EXPECT_EQ(start.text(), "Start Update");
  EXPECT_EQ(progress.value(), 0);
  EXPECT_FALSE(start.isEnabled());

  tabs.setCurrentIndex(0);
  for (const QWidget* w : {static_cast<QWidget*>(&Get<QLabel>("labPower")),
                           static_cast<QWidget*>(&cbPower()), static_cast<QWidget*>(&ImgSwitch())})
    EXPECT_TRUE(w->isVisible()) << w->objectName().toStdString();
  EXPECT_EQ(start.text(), "Start Test");
  EXPECT_TRUE(start.isEnabled());
}

TEST_F(MainWindow, ShowStepRunsOnce) {
  Start("[CONFIG]\nComPort=COM3\n");
  EXPECT_EQ(PortQueries, 1);
  cbPort().setCurrentIndex(0);
  Main->hide();
  Main->show();
  EXPECT_EQ(PortQueries, 1);
  EXPECT_EQ(Main->PortName(), "COM1");
}

TEST_F(MainWindow, ClosingWritesConfigAndPlacement) {
  Start("; kept\n[Other]\nKey=Value\n");
  const QRect outer = Main->frameGeometry();
  const QScreen* screen = Main->screen();
  const QSize desktop = screen->virtualGeometry().size();
  // Appended, not "(" + ...: GCC 12 at -O3 sees an overlapping copy in a one-character literal
  // put before a temporary string, and warns.
  std::string sized = "(";
  sized += std::to_string(desktop.width()) + "x" + std::to_string(desktop.height()) + ")";
  const std::string norm = std::to_string(outer.x()) + "," + std::to_string(outer.y()) + "," +
                           std::to_string(outer.x() + outer.width()) + "," +
                           std::to_string(outer.y() + outer.height());

  CloseAndWrite();
  EXPECT_EQ(ReadText(IniPath),
            "; kept\n[Other]\nKey=Value\n\n"
            "[Main]\nFormVersion=0\nShowCmd=1\nFlags=0\nPixelsPerInch=" +
                std::to_string(qRound(screen->logicalDotsPerInch())) + "\nMinMaxPos" + sized +
                "=-1,-1,-1,-1\nMinMaxPos=-1,-1,-1,-1\nNormPos" + sized + "=" + norm + "\nNormPos=" +
                norm + "\n\n[CONFIG]\nComPort=COM1\nPower=0\nVersion=KIV-PROG Tool v4.7.5\n");
}

TEST_F(MainWindow, PlacementRestoredOnlyAtTheSameDensity) {
  Start();
  const QPoint unplaced = Main->frameGeometry().topLeft();
  Window.reset();
  const int dpi = qRound(QGuiApplication::primaryScreen()->logicalDotsPerInch());
  const QPoint stored = unplaced + QPoint(37, 23);
  const std::string norm =
      "NormPos=" + std::to_string(stored.x()) + "," + std::to_string(stored.y()) + ",0,0\n";

  const std::pair<int, QPoint> cases[] = {{dpi, stored}, {dpi + 24, unplaced}};
  for (const auto& [density, expected] : cases) {
    Start("[Main]\nShowCmd=1\nPixelsPerInch=" + std::to_string(density) + "\n" + norm);
    EXPECT_EQ(Main->frameGeometry().topLeft(), expected) << density;
    EXPECT_EQ(Main->size(), QSize(491, 368));
    Window.reset();
  }

  Start("[Main]\nShowCmd=2\n");
  EXPECT_TRUE(Main->isMinimized());
  Main->BringToFront();
  EXPECT_FALSE(Main->isMinimized());
  EXPECT_EQ(CloseAndWrite().Find("Main", "ShowCmd"), "1");
}

TEST_F(MainWindow, VoltsShowAPointUnderGermanSettings) {
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  const bool germanC = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  ASSERT_EQ(QLocale().toString(3.3, 'f', 1), "3,3");

  Start();
  EXPECT_EQ(FormatVolts(330), "3.3");
  EXPECT_EQ(QLocale().toString(3.3, 'f', 1), "3.3");
  if (germanC) {
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", 3.3);
    EXPECT_STREQ(text, "3.3");
  }
}

TEST_F(MainWindow, RunViewControlsAndIcons) {
  Start();
  const std::pair<TControl, const char*> controls[] = {{TControl::butStart, "butStart"},
                                                       {TControl::cbPort, "cbPort"},
                                                       {TControl::cbPower, "cbPower"},
                                                       {TControl::ButExit, "ButExit"}};
  for (const auto& [control, name] : controls) {
    Main->SetEnabled(control, false);
    for (const auto& [other, otherName] : controls)
      EXPECT_EQ(Get<QWidget>(otherName).isEnabled(), other != control) << name;
    Main->SetEnabled(control, true);
  }

  auto& image = Get<QLabel>("imgPin4");
  std::vector<QImage> shown;
  for (int icon = 1; icon <= 5; ++icon) {
    Main->SetPinIcon(4, icon);
    EXPECT_TRUE(image.isVisible()) << icon;
    const QImage picture = image.pixmap().toImage();
    EXPECT_EQ(picture.pixelColor(0, 0), QColor(Qt::white)) << icon;
    for (const QImage& earlier : shown)
      EXPECT_NE(picture, earlier) << icon;
    shown.push_back(picture);
  }
  for (const int hidden : {0, 6, -1}) {
    Main->SetPinIcon(4, 2);
    Main->SetPinIcon(4, hidden);
    EXPECT_FALSE(image.isVisible()) << hidden;
  }
  Main->SetPinIcon(8, 2);  // pins 6 and 8 have no image
  Main->SetPinLabel(6, "x");
}

}  // namespace
}  // namespace kiv
