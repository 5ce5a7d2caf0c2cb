// A rollout through the central store on real time, small enough for any machine: three stations
// of a group, each a process of its own with a stand-in plugged in and out. A canary first, then
// the group; a forged, an older and a wrongly signed bundle refused by each and audited; a
// station killed during a rollout ends on the newest; no run recorded under a bundle it did not
// run under. (bench/rollout_bench runs twenty and times the rollout.)

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "FleetRig.h"
#include "RawSql.h"

using namespace kiv;
using namespace kiv::results;
using namespace std::chrono_literals;
using kiv::test::RawSql;

namespace {

class Rollout : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::PgUri()) GTEST_SKIP() << "no PostgreSQL server: set KIV_TEST_PG_URI";
    if (!fleet::SigningAvailable()) GTEST_SKIP() << fleet::NoSigning;
    Schema = "r" + std::to_string(::getpid());
    Location = test::FreshSchema(Schema);
    TStore::Open(Location);
    TCentral::Open(Location);
  }
  void TearDown() override {
    if (!Schema.empty()) RawSql(test::PgUri(), {"DROP SCHEMA IF EXISTS " + Schema + " CASCADE"});
  }
  std::string Schema, Location;
};

std::set<std::string> Set(const std::vector<std::string>& names) {
  return {names.begin(), names.end()};
}

TEST_F(Rollout, ACanaryFirstThenTheGroupRefusalsAuditedAndAKilledStationEndsOnTheNewest) {
  test::TFleetRig rig(Location, KIV_PROG, KIV_SIM, 3);
  rig.StartAll();

  // The first bundle, to the whole group.
  const std::string v10 = rig.BundleFile(10, &rig.Key);
  rig.Publish(v10);
  ASSERT_TRUE(rig.AllAudited("applied", 10, 15s))
      << test::ReadText(rig.Stations[0]->Folder + "/station.txt");

  // A canary takes the next alone; the group, once it is promoted.
  const std::string v20 = rig.BundleFile(20, &rig.Key);
  rig.Publish(v20, "st-1");
  ASSERT_TRUE([&] {
    for (int i = 0; i < 100 && rig.Audited("applied", 20).empty(); ++i)
      std::this_thread::sleep_for(100ms);
    return !rig.Audited("applied", 20).empty();
  }());
  std::this_thread::sleep_for(3s);  // more than a poll of every other station
  EXPECT_EQ(Set(rig.Audited("applied", 20)), std::set<std::string>{"st-1"});
  TCentral::Open(Location)->Promote(rig.Group, 20);
  ASSERT_TRUE(rig.AllAudited("applied", 20, 15s));

  // Refused by every station, each audited with its reason: an older version, one signed by a
  // key no station trusts, and a forged one (its payload changed after signing).
  std::string forged = rig.BundleFile(40, &rig.Key);
  forged.replace(forged.find("\"kp-line\""), 9, "\"kp-fake\"");
  struct TCase {
    std::int64_t Version;
    std::string File;
    const char* Kind;
  };
  const TCase refused[] = {
      {15, rig.BundleFile(15, &rig.Key), "rollback"},
      {30, rig.BundleFile(30, &rig.Other), "untrusted-key"},
      {40, forged, "bad-signature"},
  };
  for (const TCase& c : refused) {
    SCOPED_TRACE(c.Kind);
    TCentral::Open(Location)->Publish(rig.Group, "kp-line", c.Version,
                                      test::TFleetRig::HashOf(c.File), c.File);
    ASSERT_TRUE(rig.AllAudited("refused", c.Version, 15s));
    for (const auto& r : TCentral::Open(Location)->Audit({.Group = rig.Group, .Kind = "refused"}))
      if (r.Version == c.Version) {
        EXPECT_NE(r.Detail.find(c.Kind), std::string::npos) << r.Detail;
      }
    EXPECT_TRUE(rig.Audited("applied", c.Version).empty());
  }

  // A station killed as the next goes out comes back on it.
  rig.KillHard(2);
  const std::string v50 = rig.BundleFile(50, &rig.Key);
  rig.Publish(v50);
  std::this_thread::sleep_for(500ms);
  rig.Start(2);
  ASSERT_TRUE(rig.AllAudited("applied", 50, 20s));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(rig.Interrupt(i), 130) << rig.Stations[std::size_t(i)]->Name;

  // Every run ran under a bundle its station had applied: never a refused one, and each under
  // its version's very hash.
  const std::set<std::string> good = {"10:" + test::TFleetRig::HashOf(v10),
                                      "20:" + test::TFleetRig::HashOf(v20),
                                      "50:" + test::TFleetRig::HashOf(v50)};
  const auto runs = RawSql(Location, {"SELECT COALESCE(bundle_version::text, '-') || ':' || "
                                      "COALESCE(bundle_sha256, '') FROM runs"});
  EXPECT_GT(runs.size(), 3u);
  for (const std::string& run : runs)
    if (run != "-:") {
      EXPECT_TRUE(good.count(run)) << run;
    }
  EXPECT_TRUE(TCentral::Open(Location)->VerifyAudit().Holds());
}

// Each trusted key added to or removed from a station's trust file is on record once, as the
// station starts with it: a restart with the same keys adds nothing.
TEST_F(Rollout, AStationAuditsEachTrustedKeyAddedOrRemovedOnceAsItStarts) {
  test::TFleetRig rig(Location, KIV_PROG, KIV_SIM, 1);
  const auto& s = *rig.Stations[0];
  const std::string key = fleet::KeyIdText(rig.Public.Id);
  const fleet::TPublicKey other = std::get<0>(fleet::NewKeyPair()).first;
  const std::string otherKey = fleet::KeyIdText(other.Id);
  const auto rows = [&] {
    std::vector<std::string> out;
    for (const auto& r : TCentral::Open(Location)->Audit({.Station = s.Name}))
      if (r.Kind == "key-added" || r.Kind == "key-removed")
        out.push_back(r.Kind + " " + r.Detail + (r.Sha256.size() == 64 ? "" : " no hash"));
    return out;
  };
  const auto runWith = [&](std::size_t expected) {
    rig.Start(0);
    const bool told = [&] {
      for (int i = 0; i < 100 && rows().size() < expected; ++i)
        std::this_thread::sleep_for(100ms);
      return rows().size() >= expected;
    }();
    std::this_thread::sleep_for(1s);  // any row more would be in by now
    EXPECT_EQ(rig.Interrupt(0), 130);
    return told;
  };
  ASSERT_TRUE(runWith(1)) << test::ReadText(s.Folder + "/station.txt");
  EXPECT_EQ(rows(), std::vector<std::string>{"key-added key " + key});
  ASSERT_TRUE(runWith(1));
  EXPECT_EQ(rows().size(), 1u);  // the same keys: nothing new

  test::WriteText(s.Folder + "/fleet.pub", fleet::PublicKeyFileText(other));
  ASSERT_TRUE(runWith(3)) << test::ReadText(s.Folder + "/station.txt");
  EXPECT_EQ(rows(), (std::vector<std::string>{"key-added key " + key, "key-removed key " + key,
                                              "key-added key " + otherKey}));
  EXPECT_NE(test::ReadText(s.Folder + "/Kiv-Trusted.txt").find(otherKey), std::string::npos);
  EXPECT_TRUE(TCentral::Open(Location)->VerifyAudit().Holds());
}

}  // namespace
