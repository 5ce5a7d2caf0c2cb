// The port watchers against a folder of their own: inotify (the Linux watcher) and the polling
// one that Windows uses, through the same script; then what the Linux watcher does when the
// system will not let it watch.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "PortChoice.h"
#include "PortWatcher.h"
#include "RemoteSlots.h"
#include "TempDir.h"

using namespace kiv::station;
using kiv::test::TTempDir;
using kiv::test::WriteText;
namespace fs = std::filesystem;

namespace {

// The process works in `dir` until this goes.
struct TWorkingFolder {
  explicit TWorkingFolder(const fs::path& dir) { fs::current_path(dir); }
  ~TWorkingFolder() { fs::current_path(Was); }
  fs::path Was = fs::current_path();
};

}  // namespace

TEST(Watch, PatternsAndPlaces) {
  struct TCase {
    const char* Pattern;
    const char* Name;
    bool Match;
  };
  const TCase cases[] = {
      {"*", "usb-KIV_PROG_KP-000123-if00", true},
      {"usb-KIV*", "usb-KIV_PROG_KP-000123-if00", true},
      {"usb-KIV*", "usb-FTDI_X-if00", false},
      {"*-if0?", "usb-KIV_PROG-if00", true},
      {"*-if0?", "usb-KIV_PROG-if00-port0", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"", "", true},
      {"?", "", false},
      {"COM*", "COM12", true},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(MatchPattern(c.Pattern, c.Name), c.Match) << c.Pattern << " " << c.Name;

  TTempDir dir;
  EXPECT_EQ(ParseWatch(dir.Path.string()).Dir, dir.Path.string());
  EXPECT_EQ(ParseWatch(dir.Path.string()).Pattern, "*");
  EXPECT_EQ(ParseWatch(dir / "prog-*").Dir, dir.Path.string());
  EXPECT_EQ(ParseWatch(dir / "prog-*").Pattern, "prog-*");
  EXPECT_EQ(ParseWatch(dir / "not-yet").Dir, dir / "not-yet");  // a folder still to come
  EXPECT_EQ(ParseWatch(dir / "not-yet/").Dir, dir / "not-yet");
  EXPECT_EQ(ParseWatch("").Dir, ParseWatch(DefaultWatch()).Dir);
  // A platform without a default folder (Windows) watches the system's port list.
  EXPECT_EQ(ParseWatch("", "").Dir, "");
  EXPECT_EQ(ParseWatch("", "").Pattern, "*");
  EXPECT_EQ(ParseWatch("", dir / "prog-*").Dir, dir.Path.string());
  EXPECT_EQ(ParseWatch("", dir / "prog-*").Pattern, "prog-*");
  EXPECT_EQ(ParseWatch("COM*", "").Dir, "");  // a bare pattern: the system's ports
  EXPECT_EQ(ParseWatch("COM*", "").Pattern, "COM*");

  // A relative folder is taken from the working folder, where it was meant.
  const TWorkingFolder here(dir.Path);
  EXPECT_EQ(ParseWatch("w").Dir, dir / "w");
  EXPECT_EQ(ParseWatch("w/prog-*").Dir, dir / "w");
  EXPECT_EQ(ParseWatch("./w/../v").Dir, dir / "v");
}

TEST(Watch, WhichPortsAreProgrammers) {
  using kiv::TPortInfo;
  const TPortInfo uart{"/dev/ttyS0", false, "", "", ""};
  const TPortInfo kiv{"/dev/ttyACM0", true, "16c0:05e1", "KP-1", "usb-KIV_PROG_KP-1-if00"};
  const TPortInfo ftdi{"/dev/ttyUSB0", true, "0403:6001", "", ""};
  const TPortInfo com{"COM3", true, "16c0:05e1", "", ""};
  struct TCase {
    std::vector<std::string> Match;
    std::vector<bool> Takes;  // uart, kiv, ftdi, com
  };
  const TCase cases[] = {
      {{}, {false, true, true, true}},  // by default the USB serial adapters, never the UART
      {{"usb-KIV*"}, {false, true, false, false}},
      {{"16c0:*"}, {false, true, false, true}},
      {{"0403:6001", "usb-KIV*"}, {false, true, true, false}},
      {{"ttyS*"}, {true, false, false, false}},  // widened to a port the default leaves out
      {{"*"}, {true, true, true, true}},
      {{"nothing"}, {false, false, false, false}},
  };
  for (const TCase& c : cases) {
    std::vector<bool> takes;
    for (const TPortInfo* p : {&uart, &kiv, &ftdi, &com})
      takes.push_back(TakesPort(*p, c.Match));
    EXPECT_EQ(takes, c.Takes) << (c.Match.empty() ? "(none)" : c.Match.front());
  }

  // A watched folder's entries are the folder's choice; --match narrows them by their names.
  TTempDir dir;
  WriteText(dir / "usb-KIV_PROG_KP-1-if00", "");
  WriteText(dir / "usb-FTDI_X-if00", "");
  TWatchPlace place = ParseWatch(dir.Path.string());
  EXPECT_EQ(ListWatched(place)->size(), 2u);
  place.Match = {"usb-KIV*"};
  EXPECT_EQ(*ListWatched(place), std::set<std::string>{dir / "usb-KIV_PROG_KP-1-if00"});
}

namespace {

// Collects what a watcher reports and says, and waits for it.
struct TSeen {
  TWarn Warn() {
    return [this](const std::string& text) {
      {
        std::lock_guard<std::mutex> lock(Mutex);
        Warnings.push_back(text);
      }
      Changed.notify_all();
    };
  }
  std::vector<std::string> WaitForWarnings(std::size_t count) {
    std::unique_lock<std::mutex> lock(Mutex);
    Changed.wait_for(lock, std::chrono::seconds(5), [&] { return Warnings.size() >= count; });
    return Warnings;
  }
  TPortWatcher::TNotify Notify() {
    return [this](const std::string& port, bool present) {
      {
        std::lock_guard<std::mutex> lock(Mutex);
        Log.push_back((present ? "+" : "-") + fs::path(port).filename().string());
      }
      Changed.notify_all();
    };
  }
  // Waits until the log holds `count` entries; returns them.
  std::vector<std::string> WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(Mutex);
    Changed.wait_for(lock, std::chrono::seconds(5), [&] { return Log.size() >= count; });
    return Log;
  }
  std::mutex Mutex;
  std::condition_variable Changed;
  std::vector<std::string> Log;
  std::vector<std::string> Warnings;
};

using TMaker = std::unique_ptr<TPortWatcher> (*)(const TWatchPlace&, TWarn);

class Watcher : public testing::TestWithParam<TMaker> {};

}  // namespace

TEST_P(Watcher, ReportsWhatIsThereThenEveryChange) {
  TTempDir dir;
  WriteText(dir / "prog-1", "");
  WriteText(dir / "other", "");
  TSeen seen;
  auto w = GetParam()(ParseWatch(dir / "prog-*"), seen.Warn());
  w->Start(seen.Notify());
  EXPECT_EQ(seen.WaitFor(1), (std::vector<std::string>{"+prog-1"}));

  WriteText(dir / "unrelated", "");
  WriteText(dir / "prog-2", "");
  EXPECT_EQ(seen.WaitFor(2).back(), "+prog-2");
  fs::remove(dir / "prog-1");
  EXPECT_EQ(seen.WaitFor(3).back(), "-prog-1");
  // udev makes its links by renaming them into place.
  WriteText(dir / ".tmp", "");
  fs::rename(dir / ".tmp", dir / "prog-3");
  EXPECT_EQ(seen.WaitFor(4).back(), "+prog-3");
  w->Stop();

  // Nothing comes after Stop.
  WriteText(dir / "prog-4", "");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(seen.WaitFor(4).size(), 4u);
  EXPECT_TRUE(seen.Warnings.empty());
}

TEST_P(Watcher, AFolderThatComesAndGoes) {
  TTempDir dir;
  const std::string byId = dir / "serial/by-id";
  TSeen seen;
  auto w = GetParam()(ParseWatch(byId), seen.Warn());
  w->Start(seen.Notify());
  // Said once, before the folder comes.
  EXPECT_EQ(seen.WaitForWarnings(1), (std::vector<std::string>{MissingFolderText(byId)}));
  EXPECT_THAT(MissingFolderText(byId), testing::HasSubstr(byId + " does not exist yet"));
  fs::create_directories(byId);
  // udev's way: a hidden temporary link, renamed into place. Only the final name is a port.
  WriteText(byId + "/.#usb-KIV_PROG_KP-1-if00.tmp", "");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  fs::rename(byId + "/.#usb-KIV_PROG_KP-1-if00.tmp", byId + "/usb-KIV_PROG_KP-1-if00");
  EXPECT_EQ(seen.WaitFor(1), (std::vector<std::string>{"+usb-KIV_PROG_KP-1-if00"}));
  fs::remove_all(dir / "serial");
  EXPECT_EQ(seen.WaitFor(2).back(), "-usb-KIV_PROG_KP-1-if00");
  fs::create_directories(byId);
  WriteText(byId + "/usb-KIV_PROG_KP-2-if00", "");
  EXPECT_EQ(seen.WaitFor(3).back(), "+usb-KIV_PROG_KP-2-if00");
  w->Stop();
  EXPECT_EQ(seen.Warnings.size(), 1u);
}

// --watch w: the folder named from the working folder, removed and made again.
TEST_P(Watcher, ARelativeFolderMadeAgain) {
  TTempDir dir;
  fs::create_directory(dir / "w");
  const TWorkingFolder here(dir.Path);
  TSeen seen;
  auto w = GetParam()(ParseWatch("w"), seen.Warn());
  w->Start(seen.Notify());
  WriteText(dir / "w/prog-1", "");
  EXPECT_EQ(seen.WaitFor(1).back(), "+prog-1");
  fs::remove_all(dir / "w");
  EXPECT_EQ(seen.WaitFor(2).back(), "-prog-1");
  fs::create_directory(dir / "w");
  fs::create_symlink("/dev/null", dir / "w/usb-KIV_PROG_KP-3-if00");
  EXPECT_EQ(seen.WaitFor(3).back(), "+usb-KIV_PROG_KP-3-if00");
  w->Stop();
  // The folder's absence was said once, by its full name.
  EXPECT_EQ(seen.Warnings, (std::vector<std::string>{MissingFolderText(dir / "w")}));
}

INSTANTIATE_TEST_SUITE_P(
    Both, Watcher,
    testing::Values([](const TWatchPlace& place,
                       TWarn warn) { return MakeSystemPortWatcher(place, warn); },
                    [](const TWatchPlace& place, TWarn warn) -> std::unique_ptr<TPortWatcher> {
                      return std::make_unique<TPollingPortWatcher>(
                          place, std::chrono::milliseconds(10), warn);
                    }),
    [](const testing::TestParamInfo<TMaker>& info) {
      return info.index == 0 ? std::string("System") : std::string("Polling");
    });

namespace {

// Lets the process open `spare` more descriptors and no more, until it goes.
class TDescriptorLimit {
 public:
  explicit TDescriptorLimit(int spare) {
    getrlimit(RLIMIT_NOFILE, &Saved);
    const int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(lowest);
    rlimit limit = Saved;
    limit.rlim_cur = static_cast<rlim_t>(lowest + spare);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  ~TDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &Saved); }

 private:
  rlimit Saved{};
};

// Runs f on a thread without the capabilities that let root read any folder, so a folder's
// mode counts for root too. Capabilities belong to a thread; those f starts inherit the lack.
template <class F>
void WithoutReadingAnyFolder(F f) {
  std::thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
      data[cap / 32].effective &= ~(1u << (cap % 32));
    ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
    f();
  }).join();
}

}  // namespace

// No inotify instance (the user's limit reached) or no event to end the thread: the folder is
// listed instead, and the warning says so once, naming the folder and the system's reason.
TEST(SystemWatcher, WithoutInotifyItListsTheFolder) {
#ifdef KIV_SANITIZED
  // The sanitizers' own checks open descriptors (a pipe to probe memory with) that this test takes
  // away, and then report sound objects as broken. The plain and the thread-checked builds run it.
  GTEST_SKIP() << "needs every descriptor the sanitizers would open";
#endif
  const struct {
    int Spare;
    const char* Refused;
  } cases[] = {{0, "inotify"}, {1, "eventfd"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Refused);
    TTempDir dir;
    WriteText(dir / "prog-1", "");
    TSeen seen;
    auto w = MakeSystemPortWatcher(ParseWatch(dir.Path.string()), seen.Warn());
    {
      TDescriptorLimit limit(c.Spare);
      w->Start(seen.Notify());
    }
    const auto said = seen.WaitForWarnings(1);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_THAT(said[0], testing::HasSubstr(dir.Path.string()));
    EXPECT_THAT(said[0], testing::HasSubstr(std::string(c.Refused) + ": Too many open files"));
    EXPECT_THAT(said[0], testing::HasSubstr("every 250 ms"));
    EXPECT_EQ(seen.WaitFor(1).back(), "+prog-1");
    WriteText(dir / "prog-2", "");
    EXPECT_EQ(seen.WaitFor(2).back(), "+prog-2");
    w->Stop();
    EXPECT_EQ(seen.Warnings.size(), 1u);
  }
}

// A folder the watch is refused on (here: no right to read it) is said once and looked at again
// until it can be watched.
TEST(SystemWatcher, ARefusedWatchIsSaidAndTriedAgain) {
  TTempDir dir;
  const std::string ports = dir / "ports";
  fs::create_directory(ports);
  ASSERT_EQ(chmod(ports.c_str(), 0), 0);
  TSeen seen;
  std::unique_ptr<TPortWatcher> w;
  WithoutReadingAnyFolder([&] {
    w = MakeSystemPortWatcher(ParseWatch(ports), seen.Warn());
    w->Start(seen.Notify());
  });
  const auto said = seen.WaitForWarnings(1);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_THAT(said[0], testing::HasSubstr("cannot watch " + ports));
  EXPECT_THAT(said[0], testing::HasSubstr("Permission denied"));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // two looks more, no more words
  ASSERT_EQ(chmod(ports.c_str(), 0755), 0);
  WriteText(ports + "/prog-1", "");
  EXPECT_EQ(seen.WaitFor(1).back(), "+prog-1");
  w->Stop();
  EXPECT_EQ(seen.Warnings.size(), 1u);
}

// A remote slot's server as a question answers it: away (said once, never plugged), back
// (plugged), left alone while a run uses it, gone (pulled out, said), back again (plugged).
TEST(RemoteSlotWatcher, PlugsWhatAnswersAndLeavesABusyPortAlone) {
  std::mutex mutex;
  std::condition_variable changed;
  std::string answer = "remote port h:1 cannot be reached (Error: 111)";
  int asked = 0;
  std::vector<std::string> told, away;
  const auto probe = [&](const std::string& port) {
    std::lock_guard<std::mutex> lock(mutex);
    ++asked;
    changed.notify_all();
    return port == "rfc2217://h:1" ? answer : std::string("remote port h:2 stopped answering");
  };
  const auto wait = [&](std::size_t events, int questions) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(2),
                            [&] { return told.size() >= events && asked >= questions; });
  };
  const auto set = [&](std::string to) {
    std::lock_guard<std::mutex> lock(mutex);
    answer = std::move(to);
  };
  EXPECT_EQ(RemoteSlots({{"A", "rfc2217://h:1"},
                         {"B", "rfc2217://h:2"},
                         {"C", "rfc2217://h*:1"},
                         {"D", "/dev/ttyUSB0"}}),
            (std::vector<kiv::station::TSlotRule>{{"A", "rfc2217://h:1"}, {"B", "rfc2217://h:2"}}));
  TRemoteSlotWatcher watcher(
      nullptr, {{"A", "rfc2217://h:1"}, {"B", "rfc2217://h:2"}},
      [&](const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        told.push_back("warn " + text);
        changed.notify_all();
      },
      probe, std::chrono::milliseconds(5));
  watcher.SetAway([&](const std::string& port, const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex);
    away.push_back(port + " " + why);
  });
  watcher.Start([&](const std::string& port, bool present) {
    std::lock_guard<std::mutex> lock(mutex);
    told.push_back((present ? "plug " : "unplug ") + port);
    changed.notify_all();
  });
  ASSERT_TRUE(wait(2, 6));  // both away, each said once over three rounds
  set("");
  ASSERT_TRUE(wait(3, 0));
  watcher.SetBusy("rfc2217://h:1", true);
  int before = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    before = asked;
  }
  set("remote port h:1 stopped answering");
  ASSERT_TRUE(wait(3, before + 6));  // three rounds of B alone, nothing new
  watcher.SetBusy("rfc2217://h:1", false);
  ASSERT_TRUE(wait(5, 0));
  set("");
  ASSERT_TRUE(wait(6, 0));
  watcher.Stop();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(told, (std::vector<std::string>{
                      "warn A: remote port h:1 cannot be reached (Error: 111)",
                      "warn B: remote port h:2 stopped answering", "plug rfc2217://h:1",
                      "warn A: remote port h:1 stopped answering", "unplug rfc2217://h:1",
                      "plug rfc2217://h:1"}));
  // The same, typed, for the slots' tiles: each going with its cause, each coming back.
  EXPECT_EQ(away, (std::vector<std::string>{
                      "rfc2217://h:1 remote port h:1 cannot be reached (Error: 111)",
                      "rfc2217://h:2 remote port h:2 stopped answering", "rfc2217://h:1 ",
                      "rfc2217://h:1 remote port h:1 stopped answering", "rfc2217://h:1 "}));
}
