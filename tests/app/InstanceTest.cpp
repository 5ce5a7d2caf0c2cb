#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QProcess>
#include <QThread>
#include <filesystem>

#include "IniFile.h"
#include "SingleInstance.h"
#include "TempDir.h"

namespace kiv {
namespace {

using test::ReadText;
using test::TTempDir;
using test::WriteText;

constexpr int WaitMs = 30000;  // generous: sanitizer builds start slowly

// A copy of the workbench program in a folder of its own, as a technician would install it.
struct TInstall {
  TInstall() {
    std::filesystem::copy_file(KIV_TOOL, Exe);
    WriteText(Ini, "[CONFIG]\nComPort=COM3\n[Main]\nShowCmd=2\n");
  }
  TTempDir Dir;
  std::string Exe = Dir / "Kiv_Tool_";
  std::string Ini = Dir / "Kiv-Tool.ini";
};

class TRun {
 public:
  explicit TRun(const std::string& exe) {
    Process.setProgram(QString::fromStdString(exe));
    Process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    Process.start();
    EXPECT_TRUE(Process.waitForStarted(WaitMs));
  }
  ~TRun() {
    if (Process.state() != QProcess::NotRunning) {
      Process.kill();
      Process.waitForFinished(WaitMs);
    }
  }
  // Ends the program the way a logout does; it closes its window and writes its settings.
  int Terminate() {
    Process.terminate();
    return Finish();
  }
  int Finish() {
    EXPECT_TRUE(Process.waitForFinished(WaitMs));
    EXPECT_EQ(Process.exitStatus(), QProcess::NormalExit);
    return Process.exitCode();
  }
  bool Running() const { return Process.state() == QProcess::Running; }

 private:
  QProcess Process;
};

// Whether a copy started from exe answers as the first copy of its path.
bool WaitUntilListening(const std::string& exe) {
  const QString key = InstanceKey(QString::fromStdString(exe));
  const QDeadlineTimer deadline(WaitMs);
  while (!deadline.hasExpired()) {
    QLocalSocket probe;
    probe.connectToServer(key);
    if (probe.waitForConnected(100)) return true;
    QThread::msleep(50);
  }
  return false;
}

class Instances : public testing::Test {
 protected:
  void SetUp() override {
    if (!QCoreApplication::instance()) App = std::make_unique<QCoreApplication>(Argc, Argv);
  }
  int Argc = 1;
  char Name[16] = "app_tests";
  char* Argv[2] = {Name, nullptr};
  std::unique_ptr<QCoreApplication> App;
};

TEST_F(Instances, SecondCopyFromTheSamePathRaisesTheFirstAndEnds) {
  TInstall install;
  TRun first(install.Exe);
  ASSERT_TRUE(WaitUntilListening(install.Exe));
  const std::string before = ReadText(install.Ini);

  TRun second(install.Exe);
  EXPECT_EQ(second.Finish(), 0);
  EXPECT_EQ(ReadText(install.Ini), before);
  EXPECT_TRUE(first.Running());

  // The first copy started minimised; asked to come to the front, it was restored.
  EXPECT_EQ(first.Terminate(), 0);
  const TIniFile written(install.Ini);
  EXPECT_EQ(written.Find("Main", "ShowCmd"), "1");
  EXPECT_EQ(written.Find("CONFIG", "Power"), "0");
}

TEST_F(Instances, CopyInAnotherFolderRunsBeside) {
  TInstall here, there;
  TRun first(here.Exe);
  ASSERT_TRUE(WaitUntilListening(here.Exe));
  TRun second(there.Exe);
  EXPECT_TRUE(WaitUntilListening(there.Exe));
  EXPECT_TRUE(first.Running());
  EXPECT_TRUE(second.Running());

  EXPECT_EQ(second.Terminate(), 0);
  EXPECT_EQ(first.Terminate(), 0);
  // Nobody asked either to come to the front: both kept their minimised start.
  for (const auto* install : {&here, &there}) {
    const TIniFile written(install->Ini);
    EXPECT_EQ(written.Find("Main", "ShowCmd"), "2");
    EXPECT_EQ(written.Find("CONFIG", "Power"), "0");
  }
}

}  // namespace
}  // namespace kiv
