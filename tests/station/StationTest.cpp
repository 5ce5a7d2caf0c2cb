// The station: a run for every programmer plugged in, once per plug, recorded when it ends.
// In-process stand-ins on virtual clocks; the last test plugs them through a real watched folder.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "Board.h"
#include "PortWatcher.h"
#include "StandIns.h"
#include "Station.h"
#include "TempDir.h"

using namespace kiv;
using namespace kiv::station;
using kiv::test::TStandIns;

namespace {

// What the station showed and recorded, port by port.
struct TBench {
  explicit TBench(TJob job) : Station({job, 0, false}, StandIns.Env(), Sink(), Recorder()) {}

  TLaneSink Sink() {
    return [this](const TLaneEvent& e) {
      int block = 0;
      {
        std::lock_guard<std::mutex> lock(Mutex);
        auto& log = Events[e.Port];
        if (e.Kind == TLaneEvent::Plugged) log.push_back("plugged");
        if (e.Kind == TLaneEvent::Plugged) Places[e.Port] = e.Place;
        if (Board) Board->Apply(e);
        if (e.Kind == TLaneEvent::Started) log.push_back("started");
        if (e.Kind == TLaneEvent::Finished) log.push_back(LaneVerdictName(e.Result->Verdict()));
        if (e.Kind == TLaneEvent::Unplugged) log.push_back("unplugged");
        if (e.Kind == TLaneEvent::Run && e.Event.Kind == TRunEvent::TKind::Progress &&
            e.Event.Position > 0)
          block = ++Blocks[e.Port];
      }
      if (block && OnBlock) OnBlock(e.Port, block);
    };
  }
  TStation::TRecord Recorder() {
    return [this](const TLaneResult& r) {
      std::lock_guard<std::mutex> lock(Mutex);
      Records.push_back(r);
    };
  }
  std::vector<std::string> Log(const std::string& port) {
    std::lock_guard<std::mutex> lock(Mutex);
    return Events[port];
  }
  std::vector<TLaneResult> RecordsOf(const std::string& port) {
    std::lock_guard<std::mutex> lock(Mutex);
    std::vector<TLaneResult> r;
    for (const auto& x : Records)
      if (x.Port == port) r.push_back(x);
    return r;
  }

  TStandIns StandIns;
  std::mutex Mutex;
  std::map<std::string, std::vector<std::string>> Events;
  std::map<std::string, int> Blocks;
  std::map<std::string, std::string> Places;  // where each port was last plugged in
  TBoard* Board = nullptr;                    // shown the events too, under the lock
  std::vector<TLaneResult> Records;
  std::function<void(const std::string&, int)> OnBlock;
  TStation Station;  // last: it stops before the rest goes
};

using TLog = std::vector<std::string>;

}  // namespace

TEST(Station, OneRunPerPlugAndTheVerdictStaysUntilUnplugged) {
  TBench b(TJob::Test);
  b.StandIns.Add("good");
  b.StandIns.Add("stuck", "low=SCK");
  b.StandIns.Add("silent", "silence@A0");
  for (const char* p : {"good", "stuck", "silent", "/nonexistent/kiv-port"})
    b.Station.PortChanged(p, true);
  b.Station.PortChanged("good", true);  // told twice: still one plug
  b.Station.WaitIdle();

  EXPECT_EQ(b.Log("good"), (TLog{"plugged", "started", "PASS"}));
  EXPECT_EQ(b.Log("stuck"), (TLog{"plugged", "started", "FAIL"}));
  EXPECT_EQ(b.Log("silent"), (TLog{"plugged", "started", "ERROR"}));
  EXPECT_EQ(b.RecordsOf("/nonexistent/kiv-port").at(0).FailureText(),
            "Unable to open com port (Error: 2)");
  EXPECT_EQ(b.Records.size(), 4u);

  b.Station.PortChanged("good", false);
  b.Station.PortChanged("good", true);
  b.Station.PortChanged("stuck", false);
  b.Station.WaitIdle();
  EXPECT_EQ(b.Log("good"),
            (TLog{"plugged", "started", "PASS", "unplugged", "plugged", "started", "PASS"}));
  EXPECT_EQ(b.Log("stuck"), (TLog{"plugged", "started", "FAIL", "unplugged"}));
  EXPECT_EQ(b.RecordsOf("good").size(), 2u);

  const TStationSummary s = b.Station.Summary();
  EXPECT_EQ(s.All.Runs, 5);
  EXPECT_EQ(s.All.Passed, 2);
  EXPECT_EQ(s.All.Failed, 1);
  EXPECT_EQ(s.All.Errors, 2);
  EXPECT_EQ(s.BySerial.at("SN-good").Passed, 2);
  EXPECT_EQ(s.BySerial.at("SN-stuck").Failed, 1);
  EXPECT_EQ(s.BySerial.at("").Errors, 2);  // neither named itself
}

TEST(Station, UnpluggedMidUpdateTheOthersFinishAndItRunsAgainFromTheTop) {
  TBench b(TJob::Update);
  b.StandIns.Add("a");
  b.StandIns.Add("b");
  sim::TProgrammer& c = b.StandIns.Add("c");
  // c's link disappears at its 30th block, as the watcher would tell it; the lane is held until
  // the station has taken the news, so the run sees the port gone at its next write.
  b.OnBlock = [&](const std::string& port, int block) {
    if (port != "c" || block != 30) return;
    b.Station.PortChanged("c", false);
    b.Station.WaitHandled();
  };
  for (const char* p : {"a", "b", "c"})
    b.Station.PortChanged(p, true);
  b.Station.WaitIdle();

  for (const char* p : {"a", "b"}) {
    ASSERT_EQ(b.RecordsOf(p).size(), 1u);
    EXPECT_EQ(b.RecordsOf(p)[0].Update->Verdict, TUpdateVerdict::Written);
  }
  ASSERT_EQ(b.RecordsOf("c").size(), 1u);
  EXPECT_EQ(b.RecordsOf("c")[0].FailureText(), "WriteFile function failed (Error: 5)");
  EXPECT_EQ(b.RecordsOf("c")[0].Update->BlocksWritten, 29);
  EXPECT_EQ(b.Log("c"), (TLog{"plugged", "started", "ERROR", "unplugged"}));

  b.OnBlock = {};
  b.Station.PortChanged("c", true);
  b.Station.WaitIdle();
  ASSERT_EQ(b.RecordsOf("c").size(), 2u);
  EXPECT_EQ(b.RecordsOf("c")[1].Update->Verdict, TUpdateVerdict::Written);
  EXPECT_EQ(b.RecordsOf("c")[1].Update->BlocksWritten, 74);
  const auto image = CarriedImageBytes();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), c.Flash.begin() + 8192));
}

TEST(Station, PluggedAgainWhileTheLastRunIsStillEnding) {
  TBench b(TJob::Update);
  b.StandIns.Add("p");
  // Back under the same name in another USB port: asked as it comes, the new place is told.
  std::atomic<int> plugs{0};
  b.StandIns.PlaceOf = [&](const std::string&) { return "usb-port-" + std::to_string(++plugs); };
  // Out and back in before the cut run has noticed: the new plug waits for it, then runs anew.
  b.OnBlock = [&](const std::string& port, int block) {
    if (port != "p" || block != 10) return;
    b.Station.PortChanged("p", false);
    b.Station.PortChanged("p", true);
    b.Station.WaitHandled();
  };
  b.Station.PortChanged("p", true);
  b.Station.WaitIdle();
  b.OnBlock = {};
  EXPECT_EQ(b.Log("p"),
            (TLog{"plugged", "started", "ERROR", "unplugged", "plugged", "started", "PASS"}));
  EXPECT_EQ(b.Places["p"], "usb-port-2");
  ASSERT_EQ(b.RecordsOf("p").size(), 2u);
  EXPECT_EQ(b.RecordsOf("p")[1].Update->BlocksWritten, 74);
}

namespace {

std::size_t Entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir))
    ++n;
  return n;
}

}  // namespace

// The setup is changed from two threads at once (a bundle taken on the central link's thread,
// the panel's operator on the main loop) while lanes start and read it: each change builds on the
// one before, so none is lost, and each lane's job is one whole setup.
TEST(Station, SetupChangedFromTwoThreadsWhileLanesStartLosesNoChange) {
  TBench b(TJob::Test);
  b.StandIns.Add("good");
  b.Station.ChangeSetup([](TStationSetup& s) { s.Identity = {"bench", "0", "0"}; });
  // Each thread counts up its own field until the lanes are done, and keeps its own tally.
  std::atomic<bool> done{false};
  const auto count = [&](std::string TRunIdentity::*field, int& changes) {
    while (!done.load() || changes < 100) {
      b.Station.ChangeSetup([&](TStationSetup& s) {
        s.Identity.*field = std::to_string(std::stoi(s.Identity.*field) + 1);
      });
      ++changes;
    }
  };
  int orders = 0, operators = 0;
  std::thread link(count, &TRunIdentity::Order, std::ref(orders));
  std::thread panel(count, &TRunIdentity::Operator, std::ref(operators));
  for (int i = 0; i < 5; ++i) {
    b.Station.PortChanged("good", true);
    b.Station.WaitIdle();
    b.Station.PortChanged("good", false);
  }
  done = true;
  link.join();
  panel.join();
  b.Station.WaitIdle();
  const TStationSetup now = b.Station.ChangeSetup([](TStationSetup&) {});
  EXPECT_EQ(now.Identity.Order, std::to_string(orders));
  EXPECT_EQ(now.Identity.Operator, std::to_string(operators));
  EXPECT_EQ(now.Identity.Station, "bench");
  EXPECT_EQ(b.RecordsOf("good").size(), 5u);
}

TEST(Station, TwoHundredPlugsThroughAWatchedFolder) {
  constexpr int Ports = 4, Rounds = 50;
  // ThreadSanitizer's runtime starts a helper thread of its own with the process's first thread;
  // one thread started and ended first puts it into the count we compare with.
  std::thread([] {}).join();
  const std::size_t fdsBefore = Entries("/proc/self/fd");
  const std::size_t threadsBefore = Entries("/proc/self/task");
  {
    kiv::test::TTempDir dir;
    TBench b(TJob::Test);
    TMemoryCounts counts;
    TBoard board(counts);
    b.Board = &board;
    std::vector<std::string> ports;
    for (int k = 0; k < Ports; ++k) {
      ports.push_back(dir / ("usb-KIV_PROG_" + std::to_string(k) + "-if00"));
      b.StandIns.Add(ports.back());
    }
    b.Station.Start(MakeSystemPortWatcher(ParseWatch(dir.Path.string())));
    // Waits until every port's log has `count` entries; false on a hang.
    const auto waitLogs = [&](std::size_t count) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < until) {
        bool all = true;
        for (const auto& p : ports)
          all = all && b.Log(p).size() >= count;
        if (all) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return false;
    };
    for (int round = 0; round < Rounds; ++round) {
      for (const auto& p : ports)
        kiv::test::WriteText(p, "");
      ASSERT_TRUE(waitLogs(4 * round + 3)) << "round " << round;  // plugged, started, PASS
      for (const auto& p : ports)
        std::filesystem::remove(p);
      ASSERT_TRUE(waitLogs(4 * round + 4)) << "round " << round;  // unplugged
    }
    b.Station.Stop();
    for (const auto& p : ports) {
      EXPECT_EQ(b.RecordsOf(p).size(), std::size_t{Rounds});
      TLog expected;
      for (int round = 0; round < Rounds; ++round)
        expected.insert(expected.end(), {"plugged", "started", "PASS", "unplugged"});
      EXPECT_EQ(b.Log(p), expected);
    }
    EXPECT_EQ(b.Station.Summary().All.Runs, Ports * Rounds);
    EXPECT_EQ(b.Station.Summary().All.Passed, Ports * Rounds);
    // Each port came back to its own slot every time: four tiles, each empty with its last PASS,
    // and every run shown was counted.
    ASSERT_EQ(board.Tiles().size(), std::size_t{Ports});
    for (int k = 0; k < Ports; ++k) {
      EXPECT_EQ(board.Tiles()[k].Slot, "Slot " + std::to_string(k + 1));
      EXPECT_EQ(board.Tiles()[k].Port, ports[k]);
      EXPECT_TRUE(board.Tiles()[k].Dimmed());
    }
    EXPECT_EQ(board.Counts().Runs, Ports * Rounds);
    EXPECT_EQ(board.Counts().Passed, Ports * Rounds);
  }
  EXPECT_EQ(Entries("/proc/self/fd"), fdsBefore);
  EXPECT_EQ(Entries("/proc/self/task"), threadsBefore);
}
