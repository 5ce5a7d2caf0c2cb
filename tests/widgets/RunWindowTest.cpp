// The runs driven from the window, against the stand-in on the virtual clock.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <functional>

#include "Assembly.h"
#include "BootLoader.h"
#include "Device.h"
#include "QtApp.h"
#include "SimLine.h"
#include "TempDir.h"

namespace kiv {
namespace {

// Drives whole runs from the window against a simulated programmer, reached through the single
// port SIM. A click on butStart returns only when the run has ended, so results can be checked on
// the next line. Whatever has to happen during a run, or in a dialog it opens, must be planted
// with WhenReady before the click.
class RunWindow : public testing::Test {
 protected:
  void Start(const std::string& switches = "") {
    // An empty text means the switches were accepted; otherwise the answer appears in the test's
    // failure.
    EXPECT_EQ(sim::ApplySwitches(Device.Config, switches), "");
    TWindowSetup setup;
    setup.Ports = [] { return std::optional(std::vector<std::string>{"SIM"}); };
    setup.SettingsFile = Dir / "Kiv-Tool.ini";
    Window = std::make_unique<TAssembly>(Line, Clock, std::move(setup));
    Main = &Window->Main();
    Main->show();
  }

  template <class T>
  T& Get(const char* name) {
    T* widget = Main->findChild<T*>(name);
    if (!widget) ADD_FAILURE() << "no control " << name;
    return *widget;
  }
  QString Status() { return Get<QLabel>("StatusPanel").text(); }
  // Runs act once when ready says so, checking at every pass of the event loop.
  void WhenReady(std::function<bool()> ready, std::function<void()> act) {
    // A zero timer fires on the next pass of the event loop and, if it is too early, plants the
    // next one. Main is its context, so Qt drops a waiting timer when the window is destroyed.
    QTimer::singleShot(0, Main, [this, ready, act] {
      if (ready())
        act();
      else
        WhenReady(ready, act);
    });
  }
  // Counts from the start of the test, not of the run: Start builds a new window but keeps the
  // same Device and its journal.
  std::size_t Openings() const {
    std::size_t n = 0;
    for (const auto& e : Device.Journal)
      n += e.Event == sim::TEvent::Open;
    return n;
  }

  test::TTempDir Dir;
  TVirtualClock Clock;
  sim::TProgrammer Device;
  sim::TSimLine Line{Device, Clock};
  std::unique_ptr<TAssembly> Window;
  TMain* Main = nullptr;
};

TEST_F(RunWindow, StartTestRunsThePlanAndShowsTheVerdict) {
  Start();
  Get<QPushButton>("butStart").click();
  EXPECT_EQ(Status(), "OK");
  EXPECT_EQ(Get<QLabel>("labVersion").text(), "v2.3");
  EXPECT_EQ(Get<QLabel>("labSerial").text(), "KP-000123");
  EXPECT_EQ(Get<QLabel>("labPin2").text(), "VCC: 3.3V");
  // Every pin with an image; 6 and 8 have none.
  for (const char* image :
       {"imgPin1", "imgPin2", "imgPin3", "imgPin4", "imgPin5", "imgPin7", "imgPin9", "imgPin10"})
    EXPECT_TRUE(Get<QLabel>(image).isVisible()) << image;
  EXPECT_TRUE(Get<QPushButton>("butStart").isEnabled());
  EXPECT_EQ(Openings(), 2u);  // test firmware, then 115200 after the pass
  // The identification answer went to the log, which the run built hidden.
  ASSERT_NE(Window->BuiltDebug(), nullptr);
  EXPECT_FALSE(Window->BuiltDebug()->isVisible());
  // Ten characters are just the length of the expected beginning; the rest of the log is not
  // compared.
  EXPECT_EQ(Window->BuiltDebug()->findChild<QPlainTextEdit*>()->toPlainText().left(10),
            "Anzahl: 20");
}

TEST_F(RunWindow, ASwitchOfTabsWhileTheRunPumpsNeverStartsASecondRun) {
  Start();
  // Starts as true, so the test also fails if the planted step never runs.
  bool startEnabledDuringRun = true;
  auto& tabs = Get<QTabWidget>("pcMain");
  // This status stands only while the run is going on, so the step cannot come before or after it.
  WhenReady([&] { return Status() == "Testing..."; },
            [&] {
              tabs.setCurrentIndex(1);
              tabs.setCurrentIndex(0);  // back on TEST: the handler would enable Start
              startEnabledDuringRun = Get<QPushButton>("butStart").isEnabled();
              // Qt ignores a click on a disabled button; were Start enabled here, this would begin
              // a run inside the run.
              Get<QPushButton>("butStart").click();
            });
  Get<QPushButton>("butStart").click();
  EXPECT_FALSE(startEnabledDuringRun);
  // Two openings are what one test run makes; a second run would have added its own.
  EXPECT_EQ(Openings(), 2u);
  EXPECT_EQ(Status(), "OK");
}

TEST_F(RunWindow, AFailureShowsTheProgramsOwnDialog) {
  Start("silence@A0");
  QString text, caption;
  QString statusWhileShown;
  // The dialog is modal and holds up the click below until But1 is pressed, so the answer must
  // come from the event loop.
  WhenReady([] { return QApplication::activeModalWidget() != nullptr; },
            [&] {
              QWidget* dialog = QApplication::activeModalWidget();
              caption = dialog->windowTitle();
              text = dialog->findChild<QLabel*>("InfoLabel")->text();
              // Read before the dialog is answered, because the status is cleared afterwards.
              statusWhileShown = Status();
              dialog->findChild<QPushButton*>("But1")->click();
            });
  Get<QPushButton>("butStart").click();
  EXPECT_EQ(caption, "Error");
  // The two escaped bytes are an o with diaeresis in UTF-8, hence fromUtf8.
  EXPECT_EQ(text, QString::fromUtf8("Can't connect to Programmer\nVerbindung zum Programmer nicht "
                                    "m\xC3\xB6glich\nNO ANSWER"));
  EXPECT_EQ(statusWhileShown, "ERROR");
  EXPECT_EQ(Status(), "");
  EXPECT_TRUE(Get<QPushButton>("ButExit").isEnabled());
}

TEST_F(RunWindow, StartUpdateWritesTheCarriedImage) {
  Start();
  // The open tab decides what butStart runs, so it is switched before the click.
  Get<QTabWidget>("pcMain").setCurrentIndex(1);
  EXPECT_EQ(Get<QPushButton>("butStart").text(), "Start Update");
  Get<QPushButton>("butStart").click();
  EXPECT_EQ(Status(), "OK");
  EXPECT_EQ(Get<QLabel>("labVersion").text(), "v4.7");
  // After the run the bar is back at 0 but keeps the range the update gave it.
  EXPECT_EQ(Get<QProgressBar>("Progress").value(), 0);
  EXPECT_EQ(Get<QProgressBar>("Progress").maximum(), 18920);
  EXPECT_EQ(Device.Restarts, 1);
}

// The settings' [RUN]: a limits file that cannot be used refuses the run with its reason before
// the port is opened; the downgrade policy leaves a newer programmer as it is.
TEST_F(RunWindow, TheRunSettingsRefuseOrKeepWhatTheySay) {
  test::WriteText(Dir / "bad.ini", "[limits]\nname = x\n");
  // Written before Start, so that the window finds the [RUN] section when it is built.
  test::WriteText(Dir / "Kiv-Tool.ini", "[RUN]\r\nLimits=" + (Dir / "bad.ini") + "\r\n");
  Start();
  QString text;
  WhenReady([] { return QApplication::activeModalWidget() != nullptr; },
            [&] {
              QWidget* dialog = QApplication::activeModalWidget();
              text = dialog->findChild<QLabel*>("InfoLabel")->text();
              dialog->findChild<QPushButton*>("But1")->click();
            });
  Get<QPushButton>("butStart").click();
  EXPECT_EQ(text.toStdString(),
            "Limits: " + (Dir / "bad.ini") + ":1: incomplete: [limits] has no version");
  // The refusal has to come before the port is touched, so the journal holds no opening.
  EXPECT_EQ(Openings(), 0u);
}

TEST_F(RunWindow, NoDowngradeInTheSettingsKeepsANewerProgrammer) {
  test::WriteText(Dir / "Kiv-Tool.ini", "[RUN]\r\nNoDowngrade=1\r\n");
  Start();
  sim::TConfig newer;
  // Version 48 reads as v4.8 in the message, against 47, v4.7, for the carried image.
  newer.FlashVersion = 48;
  // Replaces the flash after Start and before the click, so the run meets the newer firmware.
  Device.Flash = sim::TBootLoader::FactoryFlash(newer);
  Get<QTabWidget>("pcMain").setCurrentIndex(1);
  QString text;
  WhenReady([] { return QApplication::activeModalWidget() != nullptr; },
            [&] {
              QWidget* dialog = QApplication::activeModalWidget();
              text = dialog->findChild<QLabel*>("InfoLabel")->text();
              dialog->findChild<QPushButton*>("But1")->click();
            });
  Get<QPushButton>("butStart").click();
  EXPECT_EQ(text, "Firmware v4.8 is newer than the image's v4.7\nLeft as it is: no downgrade");
  EXPECT_EQ(Status(), "");
  // Finding out the version still costs one restart, even though nothing is written.
  EXPECT_EQ(Device.Restarts, 1);
  // Request F9 carries a block of the image, so not one may be in the journal.
  for (const auto& e : Device.Journal)
    EXPECT_FALSE(e.Event == sim::TEvent::Request && e.Value == 0xF9) << "a block was written";
}

// A close that comes while a run goes on (the close box, or a logout's signal, which closes the
// window the same way) is neither done halfway nor lost: it is carried out when the run has ended.
TEST_F(RunWindow, ACloseDuringTheRunIsCarriedOutWhenItEnds) {
  // Both kinds of run, test and update, have to hold back the close.
  for (const int tab : {0, 1}) {
    SCOPED_TRACE(tab);
    Start();
    Get<QTabWidget>("pcMain").setCurrentIndex(tab);
    int closed = 0;
    QObject::connect(Main, &TMain::Closed, [&] { ++closed; });
    bool visibleAfterClose = false;
    // Stays -1 if the planted step never ran, which the check for 0 then reports.
    int closedDuringRun = -1;
    WhenReady([&] { return Status() == (tab == 0 ? "Testing..." : "Update..."); },
              [&] {
                Main->close();
                visibleAfterClose = Main->isVisible();
                closedDuringRun = closed;
              });
    Get<QPushButton>("butStart").click();
    EXPECT_TRUE(visibleAfterClose);
    EXPECT_EQ(closedDuringRun, 0);
    // Exactly once: the held-back close is neither dropped nor carried out twice.
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(Main->isVisible());
    EXPECT_EQ(Status(), "OK");  // the run went to its end
    // Closed as EXIT closes: the settings are in memory for the file.
    EXPECT_EQ(Main->Settings().Find("CONFIG", "ComPort"), "SIM");
    EXPECT_TRUE(Main->Settings().Find("Main", "NormPos").has_value());
    // The connected lambda counts in closed by reference, so the window is destroyed while that
    // variable still exists.
    Window.reset();
  }
}

// A port that cannot be opened, with the number the system gave; or a failure from elsewhere
// that only reads like one.
class TRefusingLine final : public TSerialLine {
 public:
  TRefusingLine(int code, bool wordsOnly) : Code(code), WordsOnly(wordsOnly) {}
  void Open(const std::string&, std::uint32_t) override {
    if (WordsOnly)
      throw std::runtime_error(std::string(ComText::Open) + " (Error: " + std::to_string(Code) +
                               ")");
    ThrowComError(ComText::Open, Code);
  }
  void Close() override {}
  bool IsOpen() const override { return false; }
  void SetBreak(bool) override {}
  void SetRts(bool) override {}
  void SetDtr(bool) override {}
  void Discard() override {}
  void Write(const std::uint8_t*, std::size_t) override { throw EComError(ComText::NotOpen); }
  int ReadByte(int) override { throw EComError(ComText::NotOpen); }

 private:
  int Code;
  bool WordsOnly;
};

// The window keeps its texts; only for a port denied or taken does it add the cause, from the
// serial layer's own error number, never from words that look like it.
TEST(RunWindowPortHint, DeniedOrTakenPortsGetTheCauseAsAFurtherLine) {
  const struct {
    int Code;
    bool WordsOnly;
    const char* Text;
  } cases[] = {
      {13, false,
       "Unable to open com port (Error: 13)\nkiv-no-port: permission denied; on Linux add your "
       "user to the group that owns the port and log in again"},
      {16, false, "Unable to open com port (Error: 16)\nkiv-no-port: in use by another program"},
      {2, false, "Unable to open com port (Error: 2)"},
      {16, true, "Unable to open com port (Error: 16)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Code) + (c.WordsOnly ? " in words only" : ""));
    test::TTempDir dir;
    TVirtualClock clock;
    TRefusingLine line(c.Code, c.WordsOnly);
    TWindowSetup setup;
    setup.Ports = [] { return std::optional(std::vector<std::string>{"kiv-no-port"}); };
    setup.SettingsFile = dir / "Kiv-Tool.ini";
    TAssembly window(line, clock, std::move(setup));
    TMain& main = window.Main();
    main.show();
    QString text;
    std::function<void()> answer = [&] {
      QWidget* dialog = QApplication::activeModalWidget();
      if (!dialog) {
        QTimer::singleShot(0, &main, answer);
        return;
      }
      text = dialog->findChild<QLabel*>("InfoLabel")->text();
      dialog->findChild<QPushButton*>("But1")->click();
    };
    QTimer::singleShot(0, &main, answer);
    main.findChild<QPushButton*>("butStart")->click();
    EXPECT_EQ(text, c.Text);
  }
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

// The hidden start option: the log window, the distribution name in it and a copy of the
// program in "dist" below the current directory.
class HiddenStart : public testing::Test {
 protected:
  HiddenStart() : Previous(std::filesystem::current_path()) {
    // The program looks for dist below the current directory, so each test moves into its own
    // folder. Previous is read before this and leads back at the end.
    std::filesystem::current_path(Dir.Path);
  }
  // The window goes first, then the process leaves the folder, and only then does Dir remove it,
  // as members are destroyed after this body.
  ~HiddenStart() override {
    Window.reset();
    std::filesystem::current_path(Previous);
  }

  void Start(std::vector<std::string> args, const std::string& settings = "") {
    // Without settings an existing file stays as it is, so a second Start in the same test finds
    // the earlier one.
    if (!settings.empty()) test::WriteText(Dir / "Kiv-Tool.ini", settings);
    TWindowSetup setup;
    setup.Ports = [] { return std::optional(std::vector<std::string>{}); };
    setup.SettingsFile = Dir / "Kiv-Tool.ini";
    setup.Arguments = std::move(args);
    Window = std::make_unique<TAssembly>(Line, Clock, std::move(setup));
    Main = &Window->Main();
    Main->show();
  }

  // An executable called widget_tests gives widget_tests475.exe; only its last suffix would be cut
  // off.
  std::string Name() const {
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName().toStdString() +
           "475.exe";
  }
  // Asks the window for its lines and not the log window, so it also works when that was never
  // built.
  bool Logged() const {
    const auto& lines = Main->DebugLines();
    return std::find(lines.begin(), lines.end(), Name()) != lines.end();
  }

  test::TTempDir Dir;
  std::filesystem::path Previous;
  TVirtualClock Clock;
  sim::TProgrammer Device;
  sim::TSimLine Line{Device, Clock};
  std::unique_ptr<TAssembly> Window;
  TMain* Main = nullptr;
};

TEST_F(HiddenStart, TheExactCodeAloneShowsTheLogAndCopiesTheProgram) {
  std::filesystem::create_directory(Dir.Path / "dist");
  // Three bytes, so the comparison of sizes below shows that the file was overwritten.
  test::WriteText((Dir.Path / "dist" / Name()).string(), "old");  // replaced
  Start({"4262315"});
  ASSERT_NE(Window->BuiltDebug(), nullptr);
  EXPECT_TRUE(Window->BuiltDebug()->isVisible());
  EXPECT_TRUE(Logged());
  EXPECT_EQ(std::filesystem::file_size(Dir.Path / "dist" / Name()),
            std::filesystem::file_size(QCoreApplication::applicationFilePath().toStdString()));
}

TEST_F(HiddenStart, AnythingElseDoesNothing) {
  // A second argument, a wrong digit, a missing digit, a leading space and no argument at all: the
  // code must match exactly and stand alone.
  const std::vector<std::vector<std::string>> cases{
      {"4262315", "second"}, {"4262316"}, {"426231"}, {" 4262315"}, {}};
  // With dist in place, only the refused argument can be the reason that no copy appears.
  std::filesystem::create_directory(Dir.Path / "dist");
  for (const auto& args : cases) {
    Start(args);
    EXPECT_EQ(Window->BuiltDebug(), nullptr);  // not even built
    EXPECT_FALSE(Logged());
    EXPECT_FALSE(std::filesystem::exists(Dir.Path / "dist" / Name()));
    Window.reset();
  }
}

TEST_F(HiddenStart, WithoutADistFolderTheNameIsLoggedAndTheProgramStarts) {
  Start({"4262315"});
  EXPECT_TRUE(Logged());
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);  // no message
  EXPECT_EQ(Main->findChild<QPushButton*>("butStart")->text(), "Start Test");
}

TEST_F(HiddenStart, TheAccessCodeIsASetting) {
  // A code in the settings takes the place of the built-in one, which then no longer works.
  Start({"4262315"}, "[CONFIG]\nAccessCode=7777\n");
  EXPECT_FALSE(Logged());
  Window.reset();
  // The settings file from the first Start is still there, so 7777 is the code in force.
  Start({"7777"});
  EXPECT_TRUE(Logged());
}

// A store that keeps or refuses, noting what it was given.
struct TFakeRecorder : TRunRecorder {
  std::optional<std::string> Answer;
  std::vector<std::string> Given;
  std::vector<std::int64_t> Durations;
  std::optional<std::string> Record(const TTestOutcome& o) override {
    Given.push_back(std::string("test ") + VerdictName(o.Verdict));
    Durations.push_back(o.DurationMs);
    return Answer;
  }
  std::optional<std::string> Record(const TUpdateOutcome& o) override {
    Given.push_back(std::string("update ") + VerdictName(o.Verdict));
    Durations.push_back(o.DurationMs);
    return Answer;
  }
};

TEST_F(RunWindow, EveryRunIsKeptAndAFailureToKeepFollowsTheStatus) {
  Start();
  TFakeRecorder recorder;
  // Only possible after Start, since the window has to exist first.
  Main->AttachRecorder(recorder);
  Get<QPushButton>("butStart").click();
  EXPECT_EQ(Status(), "OK");
  recorder.Answer = "Run not recorded in SQLite database /x/Kiv-Results.db: database is locked";
  Get<QPushButton>("butStart").click();
  EXPECT_EQ(Status(), QString::fromStdString("OK | " + *recorder.Answer));
  const auto& log = Main->DebugLines();
  // Logged once: the first run was kept and adds no such line, the second adds one.
  EXPECT_EQ(std::count(log.begin(), log.end(), *recorder.Answer), 1);
  Get<QTabWidget>("pcMain").setCurrentIndex(1);
  Get<QPushButton>("butStart").click();
  // The refused second run did not stop the recorder from being given the update after it.
  EXPECT_EQ(recorder.Given,
            (std::vector<std::string>{"test passed", "test passed", "update written"}));
}

// The window's run ends before its error dialog: however long the dialog stays open, the run kept
// lasted as long as the run itself.
TEST_F(RunWindow, TheKeptDurationEndsBeforeTheErrorDialog) {
  Start("silence@A0");
  TFakeRecorder recorder;
  Main->AttachRecorder(recorder);
  WhenReady([] { return QApplication::activeModalWidget() != nullptr; },
            [&] {
              Clock.Sleep(39'000);  // the technician reads it for a while
              QApplication::activeModalWidget()->findChild<QPushButton*>("But1")->click();
            });
  Get<QPushButton>("butStart").click();
  ASSERT_EQ(recorder.Durations.size(), 1u);
  EXPECT_EQ(recorder.Durations[0], 500 + 100 + 100 + 20 + 200);  // the waits up to the failure
}

}  // namespace
}  // namespace kiv
