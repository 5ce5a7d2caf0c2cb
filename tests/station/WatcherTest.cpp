// The port watchers against a folder of their own: inotify (the Linux watcher) and the polling
// one that Windows uses, through the same script.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "PortChoice.h"
#include "PortWatcher.h"
#include "TempDir.h"

using namespace kiv::station;
using kiv::test::TTempDir;
using kiv::test::WriteText;
namespace fs = std::filesystem;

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
  EXPECT_EQ(ParseWatch("").Dir, ParseWatch(DefaultWatch()).Dir);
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

// Collects what a watcher reports and waits for it.
struct TSeen {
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
};

using TMaker = std::unique_ptr<TPortWatcher> (*)(const TWatchPlace&);

class Watcher : public testing::TestWithParam<TMaker> {};

}  // namespace

TEST_P(Watcher, ReportsWhatIsThereThenEveryChange) {
  TTempDir dir;
  WriteText(dir / "prog-1", "");
  WriteText(dir / "other", "");
  TSeen seen;
  auto w = GetParam()(ParseWatch(dir / "prog-*"));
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
}

TEST_P(Watcher, AFolderThatComesAndGoes) {
  TTempDir dir;
  const std::string byId = dir / "serial/by-id";
  TSeen seen;
  auto w = GetParam()(ParseWatch(byId));
  w->Start(seen.Notify());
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
}

INSTANTIATE_TEST_SUITE_P(
    Both, Watcher,
    testing::Values(&MakeSystemPortWatcher,
                    [](const TWatchPlace& place) -> std::unique_ptr<TPortWatcher> {
                      return std::make_unique<TPollingPortWatcher>(place,
                                                                   std::chrono::milliseconds(10));
                    }),
    [](const testing::TestParamInfo<TMaker>& info) {
      return info.index == 0 ? std::string("System") : std::string("Polling");
    });
