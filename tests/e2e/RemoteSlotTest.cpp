// The station's fixed slots on a serial server: Debian's ser2net on loopback in front of
// kivprog-sim, asked every 50 ms while no run uses the port. A server that answers is a
// programmer plugged in (run once), one that nobody serves or that goes away is a slot away,
// said once with its cause.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CarriedImage.h"
#include "Clock.h"
#include "RemoteServer.h"
#include "RemoteSlots.h"
#include "SimProcess.h"
#include "Station.h"

namespace {

using namespace kiv;
using namespace kiv::station;
using Clock = std::chrono::steady_clock;

// What the station told, as it came from its threads.
struct TSeen {
  std::mutex Mutex;
  std::vector<std::string> Events;  // "plugged PORT", "unplugged PORT"
  std::vector<std::string> Warnings;
  std::vector<TLaneResult> Results;

  template <class F>
  bool WaitFor(F done, std::chrono::milliseconds within) {
    const auto until = Clock::now() + within;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(Mutex);
        if (done()) return true;
      }
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::size_t Count(const std::vector<std::string>& in, const std::string& what) {
    std::lock_guard<std::mutex> lock(Mutex);
    return static_cast<std::size_t>(std::count(in.begin(), in.end(), what));
  }
};

TEST(RemoteSlot, AServerThatAnswersIsPluggedInOnceAndOneThatGoesIsAwayWithItsCause) {
  if (test::Ser2net().empty()) GTEST_SKIP() << "ser2net is not installed";
  const std::string folder = testing::TempDir() + "kiv_remote_slot";
  std::filesystem::remove_all(folder);
  test::TSimProcess sim(KIV_SIM, {});
  test::TSer2net server(folder, {sim.Path});
  ASSERT_GE(server.Pid, 0);
  const std::string served = server.Name();
  const std::string nobody = "rfc2217://127.0.0.1:" + std::to_string(test::FreePort());
  const std::string where = served.substr(10), nowhere = nobody.substr(10);

  TSeen seen;
  TLaneEnv env;
  env.MakeClock = [] { return std::make_unique<TRealClock>(); };
  env.MakeLine = [](const std::string&, TClock&) { return MakeSystemSerialLine(); };
  env.ImageSource = CarriedImageBytes;
  TStationSetup setup;
  setup.Job = TJob::Update;
  setup.Force = true;  // about 2.4 s, every 50 ms of which a question would take the run's port
  TStation station(
      setup, env,
      [&](const TLaneEvent& e) {
        std::lock_guard<std::mutex> lock(seen.Mutex);
        if (e.Kind == TLaneEvent::Plugged) seen.Events.push_back("plugged " + e.Port);
        if (e.Kind == TLaneEvent::Unplugged) seen.Events.push_back("unplugged " + e.Port);
        if (e.Kind == TLaneEvent::Away) seen.Events.push_back("away " + e.Port + ": " + e.Text);
      },
      [&](const TLaneResult& r) {
        std::lock_guard<std::mutex> lock(seen.Mutex);
        seen.Results.push_back(r);
      });
  const std::vector<TSlotRule> slots = {
      {"Bench A", served}, {"Bench B", nobody}, {"Left front", "pci-0000:00:14.0-usb-0:1:1.0"}};
  station.Start(std::make_unique<TRemoteSlotWatcher>(
      nullptr, RemoteSlots(slots),
      [&](const std::string& text) {
        std::lock_guard<std::mutex> lock(seen.Mutex);
        seen.Warnings.push_back(text);
      },
      ProbeRemotePort, std::chrono::milliseconds(50)));

  ASSERT_TRUE(seen.WaitFor([&] { return !seen.Results.empty(); }, std::chrono::seconds(20)));
  {
    std::lock_guard<std::mutex> lock(seen.Mutex);
    EXPECT_EQ(seen.Results[0].Port, served);
    EXPECT_EQ(seen.Results[0].Verdict(), TLaneVerdict::Pass) << seen.Results[0].FailureText();
  }
  // Still answering after its run: the same programmer, not run again.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(seen.Count(seen.Events, "plugged " + served), 1u);
  EXPECT_EQ(seen.Count(seen.Events, "unplugged " + served), 0u);
  {
    std::lock_guard<std::mutex> lock(seen.Mutex);
    EXPECT_EQ(seen.Results.size(), 1u);
  }
  // Nobody serves Bench B: said once, never plugged.
  const std::string refused = " cannot be reached (Error: " + std::to_string(ECONNREFUSED) + ")";
  EXPECT_EQ(seen.Count(seen.Warnings, "Bench B: remote port " + nowhere + refused), 1u);
  EXPECT_EQ(seen.Count(seen.Events, "plugged " + nobody), 0u);
  // And its tile is told why, typed.
  EXPECT_EQ(seen.Count(seen.Events, "away " + nobody + ": remote port " + nowhere + refused), 1u);

  // The server goes: the slot is away within a question or two, and says why.
  server.Stop();
  EXPECT_TRUE(seen.WaitFor(
      [&] {
        return std::count(seen.Events.begin(), seen.Events.end(), "unplugged " + served) == 1;
      },
      std::chrono::seconds(3)));
  // Said once, with its cause: refused, or (a question that met the server as it went) the
  // connection reset or the server no longer answering.
  {
    std::lock_guard<std::mutex> lock(seen.Mutex);
    const std::string away = "Bench A: remote port " + where + " ";
    EXPECT_EQ(std::count_if(seen.Warnings.begin(), seen.Warnings.end(),
                            [&](const std::string& w) { return w.rfind(away, 0) == 0; }),
              1)
        << ::testing::PrintToString(seen.Warnings);
    EXPECT_EQ(std::count_if(seen.Events.begin(), seen.Events.end(),
                            [&](const std::string& e) {
                              return e.rfind("away " + served + ": remote port " + where, 0) == 0;
                            }),
              1)
        << ::testing::PrintToString(seen.Events);
  }
  station.Stop();
  std::filesystem::remove_all(folder);
}

}  // namespace
