// The station's beats and audit rows on a thread of their own: they reach the store at their
// interval, the rows in the order given and before the next beat; a server that is away is said
// once and costs the caller nothing, Stop included.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "Central.h"
#include "Heartbeat.h"
#include "RawSql.h"
#include "SaidLines.h"
#include "SilentServer.h"
#include "TempDir.h"

using namespace kiv;
using namespace kiv::results;
using kiv::test::RawSql;
using namespace std::chrono_literals;

namespace {

class HeartbeatThread : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::PgUri()) GTEST_SKIP() << "no PostgreSQL server: set KIV_TEST_PG_URI";
    Schema = "h" + std::to_string(::getpid()) + "_" + std::to_string(++Made);
    Location = test::FreshSchema(Schema);
    TCentral::Open(Location);
  }
  void TearDown() override {
    if (!Schema.empty()) RawSql(test::PgUri(), {"DROP SCHEMA IF EXISTS " + Schema + " CASCADE"});
  }
  std::string Schema, Location;
  static inline int Made = 0;
};

template <class F>
bool Within(std::chrono::milliseconds bound, F done) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST_F(HeartbeatThread, BeatsAtItsIntervalAndWritesAuditRowsInOrderBeforeTheNextBeat) {
  std::atomic<int> busy{0};
  test::TSaid said;
  THeartbeatThread beats(
      Location,
      [&] {
        return THeartbeat{.Station = "st-1",
                          .Host = "pc-1",
                          .Group = "line-3",
                          .Busy = busy.load(),
                          .Backlog = 4,
                          .StartedMs = 1765843200000};
      },
      [&](const std::string& l) { said(l); }, 100ms);
  ASSERT_TRUE(Within(2s, [&] { return beats.Cost().Beats >= 1; }));
  busy = 3;
  for (int i = 0; i < 5; ++i)
    beats.Audit(
        {.Kind = TAuditKind::Control, .Station = "st-1", .Detail = "c" + std::to_string(i)});
  ASSERT_TRUE(Within(3s, [&] { return beats.Cost().Beats >= 4; }));
  beats.Stop();
  const auto cost = beats.Cost();
  EXPECT_EQ(cost.Failures, 0);
  EXPECT_EQ(cost.AuditsWaiting, 0);
  EXPECT_TRUE(said.Get().empty());

  // Every beat written is in the table, no more; the newest tells the busy lanes now.
  EXPECT_EQ(RawSql(Location, {"SELECT count(*) FROM kiv_heartbeats"}),
            std::vector<std::string>{std::to_string(cost.Beats)});
  auto central = TCentral::Open(Location);
  const auto fleet = central->Fleet();
  ASSERT_EQ(fleet.size(), 1u);
  EXPECT_EQ(fleet[0].Beat.Busy, 3);
  EXPECT_EQ(fleet[0].Beat.Backlog, 4);
  EXPECT_EQ(fleet[0].State, TStationState::Alive);
  const auto rows = central->Audit({});
  ASSERT_EQ(rows.size(), 5u);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(rows[std::size_t(i)].Detail, "c" + std::to_string(i));
  // The rows came before the beat after them: the beats at busy 3 are not older than the last row.
  EXPECT_EQ(RawSql(Location, {"SELECT count(*) FROM kiv_heartbeats WHERE busy = 3 AND at_ms < " +
                              std::to_string(rows.back().AtMs)}),
            std::vector<std::string>{"0"});
  EXPECT_TRUE(central->VerifyAudit().Holds());
}

// The station's look for what was released to it: taken once each, a canary's release left to the
// canary, a refused one offered once, and every outcome audited with the station's name.
TEST_F(HeartbeatThread, AStationTakesWhatIsReleasedToItAndIsOfferedARefusalOnce) {
  auto office = TCentral::Open(Location);
  office->Publish("line-3", "kp", 7, std::string(64, '7'), "file 7");
  std::mutex lock;
  TRelease running;
  std::vector<std::string> offered;
  THeartbeatThread::TRollout rollout{
      .Group = "line-3",
      .Station = "st-1",
      .Running =
          [&] {
            std::lock_guard<std::mutex> guard(lock);
            return running;
          },
      .Offer = [&](const TRelease& release, const std::string& file) -> std::optional<TAuditEntry> {
        std::lock_guard<std::mutex> guard(lock);
        offered.push_back(std::to_string(release.Version) + ":" + file);
        const bool good = release.Version != 9;
        if (good) running = release;
        return TAuditEntry{.Kind = good ? TAuditKind::Applied : TAuditKind::Refused,
                           .Station = "st-1",
                           .Group = release.Group,
                           .Bundle = release.Name,
                           .Version = release.Version,
                           .Detail = good ? "" : "rollback: older"};
      }};
  THeartbeatThread beats(
      Location, [] { return THeartbeat{.Station = "st-1"}; },
      [](const std::string& l) { ADD_FAILURE() << l; }, 10s, rollout, 30ms);
  const auto has = [&](std::int64_t version) {
    return Within(3s, [&] {
      std::lock_guard<std::mutex> guard(lock);
      return running.Version == version;
    });
  };
  ASSERT_TRUE(has(7));
  office->Publish("line-3", "kp", 8, std::string(64, '8'), "file 8", "st-2");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(beats.Cost().Offered, 1);  // the canary's is not this station's
  office->Promote("line-3", 8);
  ASSERT_TRUE(has(8));
  office->Publish("line-3", "kp", 9, std::string(64, '9'), "file 9");
  ASSERT_TRUE(Within(3s, [&] { return beats.Cost().Offered == 3; }));
  std::this_thread::sleep_for(300ms);
  beats.Stop();
  EXPECT_EQ(beats.Cost().Offered, 3);
  EXPECT_EQ(offered, (std::vector<std::string>{"7:file 7", "8:file 8", "9:file 9"}));
  std::vector<std::string> rows;
  for (const TAuditRow& r : office->Audit({.Station = "st-1"}))
    rows.push_back(r.Kind + " " + std::to_string(r.Version));
  EXPECT_EQ(rows, (std::vector<std::string>{"applied 7", "applied 8", "refused 9"}));
}

TEST(HeartbeatThreadAway, AStoppedServerIsSaidOnceAndHoldsNeitherTheCallerNorTheEnd) {
  test::TTempDir dir;
  const test::TSilentServer server(dir.Path / "stopped");
  test::TSaid said;
  std::atomic<int> asked{0};
  auto beats = std::make_unique<THeartbeatThread>(
      server.Uri(),
      [&] {
        ++asked;
        return THeartbeat{.Station = "st-1"};
      },
      [&](const std::string& l) { said(l); }, 50ms);
  ASSERT_TRUE(Within(2s, [&] { return asked.load() >= 1; }));
  // The thread sits in the connection's wait; the station's calls return at once.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3 * int(THeartbeatThread::MaxPending); ++i)
    beats->Audit({.Kind = TAuditKind::Control, .Detail = "x"});
  beats->Stop();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, THeartbeatThread::StopWait + 400ms);
  const int askedAtStop = asked.load();
  beats.reset();
  std::this_thread::sleep_for(2500ms);  // the connection's wait ends: the thread asks nothing more
  EXPECT_EQ(asked.load(), askedAtStop);
  // The rows beyond the bound were said once; the failure was not said after Stop.
  const auto lines = said.Get();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Audit rows left out"), std::string::npos) << lines[0];
}

TEST(HeartbeatThreadAway, AServerAwayIsSaidOnceHoweverOftenABeatFails) {
  if (!test::PgUri()) GTEST_SKIP() << "no PostgreSQL server: set KIV_TEST_PG_URI";
  test::TTempDir dir;
  test::TSaid said;
  const std::string away = "postgresql://kiv@/kivtest?host=" + (dir / "none");
  THeartbeatThread beats(
      away, [] { return THeartbeat{.Station = "st-1"}; }, [&](const std::string& l) { said(l); },
      20ms);
  ASSERT_TRUE(Within(3s, [&] { return beats.Cost().Failures >= 5; }));
  beats.Stop();
  const auto lines = said.Get();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Not written to PostgreSQL database"), std::string::npos) << lines[0];
}

}  // namespace
