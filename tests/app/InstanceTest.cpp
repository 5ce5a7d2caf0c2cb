#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QThread>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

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
  explicit TRun(const std::string& exe,
                const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    Process.setProgram(QString::fromStdString(exe));
    Process.setProcessEnvironment(env);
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
  pid_t Pid() const { return static_cast<pid_t>(Process.processId()); }
  std::string Stderr() { return Process.readAllStandardError().toStdString(); }

 private:
  QProcess Process;
};

// Whether something answers on the socket at address.
bool WaitForSocket(const QString& address) {
  const QDeadlineTimer deadline(WaitMs);
  while (!deadline.hasExpired()) {
    QLocalSocket probe;
    probe.connectToServer(address);
    if (probe.waitForConnected(100)) return true;
    QThread::msleep(50);
  }
  return false;
}

// Whether a copy started from exe answers as the first copy of its path.
bool WaitUntilListening(const std::string& exe) {
  return WaitForSocket(InstanceAddress(QString::fromStdString(exe)));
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
  EXPECT_THAT(
      second.Stderr(),
      testing::HasSubstr("Kiv_Tool_: already running; its window was brought to the front\n"));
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

// A first copy that is stopped (SIGSTOP, a debugger, a hang) cannot come to the front: the second
// waits a bounded time for its answer, says so and starts.
TEST_F(Instances, FrozenFirstCopyGetsTheSecondStarted) {
  TInstall install;
  TRun first(install.Exe);
  ASSERT_TRUE(WaitUntilListening(install.Exe));
  ASSERT_EQ(::kill(first.Pid(), SIGSTOP), 0);

  TRun second(install.Exe);
  QThread::msleep(4000);  // the 2 s of waiting, then the start of a window
  EXPECT_TRUE(second.Running());
  EXPECT_EQ(second.Terminate(), 0);
  EXPECT_THAT(second.Stderr(), testing::HasSubstr("Kiv_Tool_: the running copy did not answer; "
                                                  "starting anyway\n"));
  ::kill(first.Pid(), SIGCONT);
  EXPECT_TRUE(first.Running());
  EXPECT_EQ(first.Terminate(), 0);
}

// What a later copy makes of whatever listens at its address.
TEST_F(Instances, ALaterCopyStaysAwayOnlyWhenTheFirstAnswers) {
  const struct {
    const char* What;
    bool Accepts;  // false: the connections are left waiting in the queue
    bool Answers;  // a first copy answers "done" once it has come to the front
    int Backlog;
    bool Start;
  } cases[] = {
      {"a first copy that answers", true, true, 8, false},
      {"one that takes the request and never answers", true, false, 8, true},
      {"one that takes no connection", false, false, 8, true},
      {"one whose queue is full", false, false, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TTempDir dir;
    const QString exe = QString::fromStdString(dir / "Kiv_Tool_");
    const QByteArray address = QFile::encodeName(InstanceAddress(exe));
    ASSERT_FALSE(address.isEmpty());
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    std::memcpy(name.sun_path, address.constData(), static_cast<std::size_t>(address.size()));
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&name), sizeof name), 0);
    ASSERT_EQ(::listen(listener, c.Backlog), 0);
    std::vector<int> queued;  // connections that fill the queue
    if (c.Backlog == 0) {
      for (int i = 0; i < 8; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        queued.push_back(fd);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&name), sizeof name) != 0) break;
      }
    }
    std::thread peer([&] {
      // Longer than a later copy waits; then one connection is taken, so that even a copy that
      // would wait for ever gets out.
      if (!c.Accepts) QThread::msleep(2500);
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c.Accepts) {
        char request[16] = {};
        [[maybe_unused]] const auto got = ::read(client, request, sizeof request);
        if (c.Answers) {
          [[maybe_unused]] const auto sent = ::write(client, "done\n", 5);
        } else {
          QThread::msleep(2500);
        }
      }
      ::close(client);
    });

    const auto t = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    TSingleInstance later(exe);
    const bool start = later.Claim();
    const std::string said = testing::internal::GetCapturedStderr();
    const auto took = std::chrono::steady_clock::now() - t;
    peer.join();
    EXPECT_EQ(start, c.Start);
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_THAT(
        said, testing::HasSubstr(c.Start ? "did not answer; starting anyway" : "already running"));
    for (int fd : queued)
      ::close(fd);
    ::close(listener);
    ::unlink(address.constData());
  }
}

// The socket is where no other user can reach it: the session's runtime folder when that is
// private, else a private folder of our own. Where neither can be trusted, every copy simply runs.
TEST_F(Instances, SocketOnlyInAFolderNoOtherUserCanReach) {
  TInstall install;
  const QString key = InstanceKey(QString::fromStdString(install.Exe));
  const std::string own = "KivTool-" + std::to_string(::geteuid());
  const struct {
    const char* What;
    mode_t RuntimeMode;  // 0: XDG_RUNTIME_DIR unset
    mode_t OwnMode;      // 0: our folder under TMPDIR does not exist before
    const char* Socket;  // folder the socket is expected in: "runtime", "own", or none
  } cases[] = {
      {"private runtime folder", 0700, 0, "runtime"},
      {"runtime folder open to all", 0777, 0, "own"},
      {"no runtime folder", 0, 0, "own"},
      {"own folder open to all", 0, 0777, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TTempDir runtime, temp;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    if (c.RuntimeMode) {
      ASSERT_EQ(::chmod(runtime.Path.c_str(), c.RuntimeMode), 0);
      env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(runtime.Path));
    }
    env.insert(QStringLiteral("TMPDIR"), QString::fromStdString(temp.Path));
    if (c.OwnMode) {
      std::filesystem::create_directory(temp / own);
      ASSERT_EQ(::chmod((temp / own).c_str(), c.OwnMode), 0);
    }

    TRun first(install.Exe, env);
    if (c.Socket) {
      const std::string folder =
          std::string(c.Socket) == "runtime" ? runtime.Path.string() : temp / own;
      ASSERT_TRUE(WaitForSocket(QString::fromStdString(folder + "/") + key));
      struct stat st {};
      ASSERT_EQ(::stat(folder.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 077, 0u);
      TRun second(install.Exe, env);
      EXPECT_EQ(second.Finish(), 0);
    } else {
      // Nothing to ask and nowhere safe to listen: the second copy comes up beside the first.
      TRun second(install.Exe, env);
      QThread::msleep(1500);
      EXPECT_TRUE(second.Running());
      EXPECT_TRUE(first.Running());
      EXPECT_EQ(second.Terminate(), 0);
      EXPECT_THAT(second.Stderr(), testing::Not(testing::HasSubstr("already running")));
    }
    EXPECT_EQ(first.Terminate(), 0);
  }
}

}  // namespace
}  // namespace kiv
