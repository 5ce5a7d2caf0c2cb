// Kiv_Station in a fleet, as a line runs it: the station window (offscreen) with a kivprog-sim
// stand-in plugged in and out, its settings naming the central store, its trusted keys and its
// group. It beats, takes a bundle published to its group between jobs, keeps it, shows it on its
// metrics page, and refuses a forged one; both are audited, as are the controls its panel did.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "ChildProgram.h"
#include "FleetRig.h"
#include "MetricsText.h"
#include "RawSql.h"
#include "RemoteServer.h"

using namespace kiv;
using namespace kiv::results;
using namespace std::chrono_literals;
using kiv::test::RawSql;

namespace {

// Asks until ok() or the time is up.
template <class F>
bool Within(std::chrono::milliseconds bound, F ok) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

class StationWindowFleet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::PgUri()) GTEST_SKIP() << "no PostgreSQL server: set KIV_TEST_PG_URI";
    if (!fleet::SigningAvailable()) GTEST_SKIP() << fleet::NoSigning;
    Schema = "w" + std::to_string(::getpid());
    Location = test::FreshSchema(Schema);
    TStore::Open(Location);
    TCentral::Open(Location);
  }
  void TearDown() override {
    if (!Schema.empty()) RawSql(test::PgUri(), {"DROP SCHEMA IF EXISTS " + Schema + " CASCADE"});
  }
  std::optional<TFleetStation> Beat(const std::string& station) {
    for (const TFleetStation& s : TCentral::Open(Location)->Fleet())
      if (s.Beat.Station == station) return s;
    return std::nullopt;
  }
  std::string Schema, Location;
};

TEST_F(StationWindowFleet, BeatsTakesAPublishedBundleBetweenJobsAndRefusesAForgedOne) {
  test::TFleetRig rig(Location, KIV_STATION, KIV_SIM, 0);  // the keys, bundles and audit only
  const std::string folder = rig.Dir / "win-1";
  std::filesystem::create_directories(folder + "/ports");
  const std::string exe = folder + "/Kiv_Station";
  std::filesystem::copy_file(KIV_STATION, exe);
  test::WriteText(folder + "/fleet.pub", fleet::PublicKeyFileText(rig.Public));
  ::chmod((folder + "/fleet.pub").c_str(), 0644);
  const int port = test::FreePort();
  test::WriteText(folder + "/Kiv-Tool.ini",
                  "[RESULTS]\nDatabase=" + Location +
                      "\nStation=win-1\n[FLEET]\nTrust=fleet.pub\n" + "Group=" + rig.Group +
                      "\n[STATION]\nPanel=127.0.0.1:" + std::to_string(port) + "\nPanelToken=t\n");
  test::TChildProgram station(exe, folder, {"--watch", folder + "/ports", "--start"});
  test::TChildProgram sim(KIV_SIM, folder,
                          {"--link", folder + "/ports/usb-KIV_PROG_win-1-if00", "--unplug-after",
                           "300", "--replug-after", "200", "fwversion=47,serial=KP-win-1"},
                          false);
  ASSERT_TRUE(station.CatchesTerm()) << station.Err();

  // The first beat as it starts, with its group and no bundle yet.
  ASSERT_TRUE(Within(10s, [&] { return Beat("win-1").has_value(); })) << station.Err();
  EXPECT_EQ(Beat("win-1")->Beat.Group, rig.Group);
  EXPECT_EQ(Beat("win-1")->Beat.BundleVersion, 0);

  const std::string v10 = rig.BundleFile(10, &rig.Key);
  rig.Publish(v10);
  ASSERT_TRUE(Within(15s, [&] { return !rig.Audited("applied", 10).empty(); })) << station.Err();
  EXPECT_EQ(rig.Audited("applied", 10), std::vector<std::string>{"win-1"});
  EXPECT_EQ(test::ReadText(folder + "/Kiv-Bundle.kivb"), v10);
  EXPECT_NE(test::HttpGet(port, "/metrics")
                .Body.find("kivprog_bundle_info{name=\"kp-line\",version=\"10\"} 1"),
            std::string::npos);

  // Forged: its payload changed after it was signed. Refused once, audited with its reason, and
  // the station goes on under the bundle it took.
  std::string forged = rig.BundleFile(20, &rig.Key);
  forged.replace(forged.find("\"kp-line\""), 9, "\"kp-fake\"");
  TCentral::Open(Location)->Publish(rig.Group, "kp-line", 20, test::TFleetRig::HashOf(forged),
                                    forged);
  ASSERT_TRUE(Within(15s, [&] { return !rig.Audited("refused", 20).empty(); })) << station.Err();
  const auto refused = TCentral::Open(Location)->Audit({.Station = "win-1", .Kind = "refused"});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].Detail.find("bad-signature"), std::string::npos) << refused[0].Detail;
  EXPECT_TRUE(rig.Audited("applied", 20).empty());
  EXPECT_EQ(test::ReadText(folder + "/Kiv-Bundle.kivb"), v10);

  // Its beats name the bundle it runs; its runs after the bundle was taken run under it, and
  // none under another.
  EXPECT_TRUE(Within(15s, [&] { return Beat("win-1")->Beat.BundleVersion == 10; }));
  EXPECT_EQ(Beat("win-1")->Beat.Bundle, "kp-line");
  sim.Signal(SIGUSR1);  // pulled out and plugged in again: the next job
  const auto runs = [&] {
    return RawSql(Location, {"SELECT COALESCE(bundle_version::text, '-') || ':' || "
                             "COALESCE(bundle_sha256, '') FROM runs"});
  };
  EXPECT_TRUE(Within(15s, [&] {
    for (const std::string& run : runs())
      if (run == "10:" + test::TFleetRig::HashOf(v10)) return true;
    return false;
  })) << station.Err();
  station.Terminate();
  EXPECT_EQ(station.Wait(), 0) << station.Err();
  for (const std::string& run : runs())
    EXPECT_TRUE(run == "-:" || run == "10:" + test::TFleetRig::HashOf(v10)) << run;
  const std::string err = station.Err();
  EXPECT_NE(err.find("bundle kp-line v10 from the central store runs from the next job on"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("bundle refused (bad-signature)"), std::string::npos) << err;
  EXPECT_TRUE(TCentral::Open(Location)->VerifyAudit().Holds());
}

// Each control the panel did is on the record with its words and where it came from, as the
// station's log says it; one refused for its token is in neither.
TEST_F(StationWindowFleet, EveryPanelControlDoneIsAudited) {
  test::TFleetRig rig(Location, KIV_STATION, KIV_SIM, 0);
  const std::string folder = rig.Dir / "win-2";
  std::filesystem::create_directories(folder + "/ports");
  const std::string exe = folder + "/Kiv_Station";
  std::filesystem::copy_file(KIV_STATION, exe);
  const int port = test::FreePort();
  test::WriteText(folder + "/Kiv-Tool.ini", "[RESULTS]\nDatabase=" + Location +
                                                "\nStation=win-2\n[STATION]\nPanel=127.0.0.1:" +
                                                std::to_string(port) + "\nPanelToken=t\n");
  test::TChildProgram station(exe, folder, {"--watch", folder + "/ports", "--start"});
  ASSERT_TRUE(station.CatchesTerm()) << station.Err();
  ASSERT_TRUE(Within(10s, [&] { return Beat("win-2").has_value(); })) << station.Err();
  const auto control = [&](const std::string& token, const std::string& body) {
    return test::PostControl(port, token, body);
  };
  EXPECT_EQ(control("wrong", R"({"action":"operator","value":"Mallory"})"), "HTTP/1.1 403");
  EXPECT_EQ(control("t", R"({"action":"operator","value":"Ann Smith"})"), "HTTP/1.1 200");
  EXPECT_EQ(control("t", R"({"action":"stop"})"), "HTTP/1.1 200");
  const std::vector<std::string> done = {"panel: operator set to 'Ann Smith' (from 127.0.0.1)",
                                         "panel: watching stopped (from 127.0.0.1)"};
  const auto audited = [&] { return test::AuditedControls(Location, "win-2"); };
  EXPECT_TRUE(Within(15s, [&] { return audited().size() >= done.size(); })) << station.Err();
  EXPECT_EQ(audited(), done);
  station.Terminate();
  EXPECT_EQ(station.Wait(), 0) << station.Err();
  for (const std::string& line : done)
    EXPECT_NE(station.Err().find("Kiv_Station: " + line + "\n"), std::string::npos)
        << station.Err();
  EXPECT_EQ(station.Err().find("Mallory"), std::string::npos);
  EXPECT_TRUE(TCentral::Open(Location)->VerifyAudit().Holds());
}

}  // namespace
