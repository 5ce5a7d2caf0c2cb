// Runs kept on the recorder's own thread: handing a run over never waits for the store, what was
// handed over is kept in order once the store answers, and the end waits a bounded time only.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <mutex>

#include "RawSql.h"
#include "RecorderThread.h"
#include "SaidLines.h"
#include "SampleOutcomes.h"
#include "TempDir.h"

using namespace kiv;
using namespace kiv::results;

namespace {

constexpr std::int64_t T0 = 1765843200000;

// Another writer that holds the database's write lock until Release.
struct TLockHolder {
  explicit TLockHolder(const std::string& db) {
    sqlite3_open(db.c_str(), &Db);
    sqlite3_exec(Db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  }
  void Release() {
    if (!Db) return;
    sqlite3_exec(Db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(Db);
    Db = nullptr;
  }
  ~TLockHolder() { Release(); }
  sqlite3* Db = nullptr;
};

std::string Count(const std::string& db) {
  return test::RawSql(db, {"SELECT count(*) FROM runs"}).at(0);
}

TEST(RecorderThread, AStoreThatWaitsNeverHoldsTheRunsUp) {
  test::TTempDir dir;
  const std::string db = dir / "results.db";
  test::TSaid said;
  TRecorderThread recorder(db, [&](const std::string& l) { said(l); }, {.BusyTimeoutMs = 10'000});
  recorder.Record(test::SampleTest("KP-0", T0));  // the database is made
  ASSERT_EQ(recorder.Close(std::chrono::seconds(10)), 0u);
  ASSERT_EQ(Count(db), "1");

  TRecorderThread second(db, [&](const std::string& l) { said(l); }, {.BusyTimeoutMs = 10'000});
  TLockHolder lock(db);
  // Handed over while another writer holds the store: each call returns at once, none is kept yet.
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(second.Record(test::SampleTest("KP-" + std::to_string(i), T0 + i)), std::nullopt);
  EXPECT_EQ(Count(db), "1");
  lock.Release();
  EXPECT_EQ(second.Close(std::chrono::seconds(10)), 0u);
  EXPECT_EQ(Count(db), "4");
  EXPECT_EQ(test::RawSql(db, {"SELECT serial FROM runs ORDER BY id"}),
            (std::vector<std::string>{"KP-0", "KP-1", "KP-2", "KP-3"}));
  EXPECT_TRUE(said.Get().empty());
}

TEST(RecorderThread, TheEndWaitsABoundedTimeAndSaysWhatWasLeft) {
  test::TTempDir dir;
  const std::string db = dir / "results.db";
  {
    TRecorderThread first(db, {});
    first.Record(test::SampleTest("KP-0", T0));
  }
  test::TSaid said;
  TLockHolder lock(db);
  auto recorder = std::make_unique<TRecorderThread>(
      db, [&](const std::string& l) { said(l); }, TStoreOptions{.BusyTimeoutMs = 2000});
  recorder->Record(test::SampleTest("KP-1", T0 + 1));
  recorder->Record(test::SampleTest("KP-2", T0 + 2));
  EXPECT_EQ(recorder->Close(std::chrono::milliseconds(100)), 2u);
  const auto lines = said.Get();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Run not recorded in SQLite database " + db +
                              ": 2 runs not recorded: the store did not answer within 100 ms");
  // Whatever the thread left to finish alone ends without harm, after its owner is gone.
  recorder.reset();
  lock.Release();
}

}  // namespace
