// The job pipeline: one record per job, made once, read by every sink; sinks guarded at their edge.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <stdexcept>

#include "Bundle.h"
#include "ExitStatus.h"
#include "Lane.h"
#include "Limits.h"
#include "Pipeline.h"
#include "StandIns.h"
#include "Station.h"
#include "UnderBundle.h"

using namespace kiv;
using namespace kiv::station;

namespace {

// Keeps in memory; a run on the port "lost" is kept nowhere.
class TMemoryKeeper final : public results::TRunKeeper {
 public:
  void Keep(const results::TRunRecord& run) override {
    std::lock_guard<std::mutex> lock(Mutex);
    Kept.push_back(run);
  }
  std::optional<bool> Committed(const std::string& runId, std::chrono::milliseconds) override {
    std::lock_guard<std::mutex> lock(Mutex);
    for (const results::TRunRecord& run : Kept)
      if (run.RunId == runId) return run.Port != "lost";
    return std::nullopt;
  }
  std::mutex Mutex;
  std::vector<results::TRunRecord> Kept;
};

// Notes the records it was given; throws from every call when told to.
class TNotingSink final : public TSink {
 public:
  TNotingSink(std::string name, bool throws, bool owed = false)
      : Called(std::move(name)), Throws(throws), IsOwed(owed) {}
  std::string Name() const override { return Called; }
  bool Owed() const override { return IsOwed; }
  void JobEnded(const TLaneResult& r) override {
    Seen.push_back(r.Record);
    if (Throws) throw std::runtime_error("disk on fire");
  }
  bool Finish(const std::vector<TLaneResult>&, int exit) override {
    FinishedWith = exit;
    if (Throws) throw std::runtime_error("disk on fire");
    return true;
  }
  std::string Called;
  bool Throws, IsOwed;
  std::vector<std::shared_ptr<const TJobRecord>> Seen;
  std::optional<int> FinishedWith;
};

struct TBench {
  explicit TBench(bool required) {
    TPipelineParts parts;
    parts.StoreLocation = "memory";
    parts.RecordRequired = required;
    auto keeper = std::make_unique<TMemoryKeeper>();
    Keeper = keeper.get();
    parts.Keeper = std::move(keeper);
    parts.Say = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(Mutex);
      Said.push_back(line);
    };
    Pipeline = std::make_unique<TJobPipeline>(std::move(parts));
  }
  TNotingSink& Add(std::string name, bool throws, bool owed = false) {
    auto sink = std::make_unique<TNotingSink>(std::move(name), throws, owed);
    TNotingSink& s = *sink;
    Pipeline->Add(std::move(sink));
    return s;
  }
  std::vector<TLaneResult> Run(const std::vector<TLaneSetup>& setups) {
    TLaneEnv env = StandIns.Env();
    env.Keep = Pipeline->Keeping();
    return RunLanes(setups, env, [this](const TLaneEvent& e) {
      if (e.Kind != TLaneEvent::Finished) return;
      {
        std::lock_guard<std::mutex> lock(Mutex);
        Finished[e.Port] = e.Result->Record;
      }
      Pipeline->JobEnded(*e.Result);
    });
  }

  kiv::test::TStandIns StandIns;
  TMemoryKeeper* Keeper;
  std::unique_ptr<TJobPipeline> Pipeline;
  std::mutex Mutex;
  std::vector<std::string> Said;
  std::map<std::string, std::shared_ptr<const TJobRecord>> Finished;
};

}  // namespace

// An update+test job ends with one record: the update's run, then the test's, each with its run
// id, identity, limits and image, and whether it was kept, answered before the record was made.
// The keeper was handed exactly those runs; every sink reads the very object the lane made.
TEST(Pipeline, AJobEndsWithOneRecordInItsOrderThatEverySinkReads) {
  TBench b(true);
  b.StandIns.Add("bench-1");
  b.StandIns.Add("lost");
  TNotingSink& first = b.Add("first", false);
  TNotingSink& second = b.Add("second", false);
  const TRunIdentity who{"line-3", "anna", "PO-7"};
  const auto results = b.Run({{"bench-1", TJob::UpdateTest, 0, true, BuiltInLimits(), false, who},
                              {"lost", TJob::Test, 0, false, BuiltInLimits(), false, who}});
  ASSERT_EQ(results.size(), 2u);

  const TJobRecord& job = *results[0].Record;
  ASSERT_EQ(job.Runs.size(), 2u);
  EXPECT_EQ(job.Runs[0].Job, TJob::Update);
  EXPECT_EQ(job.Runs[1].Job, TJob::Test);
  EXPECT_EQ(job.Runs[0].RunId, results[0].Update->RunId);
  EXPECT_EQ(job.Runs[1].RunId, results[0].Test->RunId);
  for (const results::TRunRecord& run : job.Runs) {
    EXPECT_EQ(run.Station, "line-3");
    EXPECT_EQ(run.Operator, "anna");
    EXPECT_EQ(run.Order, "PO-7");
    EXPECT_EQ(run.Recorded, true);
  }
  EXPECT_EQ(job.Runs[0].CarriedVersion, results[0].Update->CarriedVersion);
  EXPECT_EQ(job.Runs[1].LimitsSha256, BuiltInLimits().Id.Sha256);
  EXPECT_EQ(job.Recorded(), true);
  EXPECT_EQ(results[0].ExitStatus(), Exit::Ok);

  // Kept nowhere where it had to be: the verdict stands, the exit status says not recorded.
  EXPECT_EQ(results[1].Record->Recorded(), false);
  EXPECT_EQ(results[1].Verdict(), TLaneVerdict::Pass);
  EXPECT_EQ(results[1].ExitStatus(), Exit::NotRecorded);

  {
    std::lock_guard<std::mutex> lock(b.Keeper->Mutex);
    ASSERT_EQ(b.Keeper->Kept.size(), 3u);
  }
  for (const TNotingSink* sink : {&first, &second}) {
    ASSERT_EQ(sink->Seen.size(), 2u);
    for (const auto& seen : sink->Seen)
      EXPECT_TRUE(seen == results[0].Record || seen == results[1].Record);
  }
  EXPECT_EQ(b.Finished["bench-1"], results[0].Record);
  EXPECT_EQ(b.Finished["lost"], results[1].Record);
}

// A sink that throws is said once with its name and changes nothing else: the other sinks get
// every job and the same exit status, and finishing fails only where a report was owed.
TEST(Pipeline, ASinkThatThrowsChangesNoVerdictNoOtherSinkAndNoExitStatus) {
  struct TCase {
    bool Owed;
    bool Finished;  // what finishing the sinks amounts to
  };
  for (const TCase c : {TCase{false, true}, TCase{true, false}}) {
    SCOPED_TRACE(c.Owed);
    TBench b(false);
    b.StandIns.Add("a");
    b.StandIns.Add("b", "low=MISO");
    TNotingSink& before = b.Add("before", false);
    b.Add("the broken report", true, c.Owed);
    TNotingSink& after = b.Add("after", false);
    const auto results = b.Run({{"a", TJob::Test, 0, false, BuiltInLimits(), false, {}},
                                {"b", TJob::Test, 0, false, BuiltInLimits(), false, {}}});
    const int exit = WorstExitStatus(results);
    EXPECT_EQ(exit, Exit::ErrorsFound);
    EXPECT_EQ(results[0].Verdict(), TLaneVerdict::Pass);
    EXPECT_EQ(results[1].Verdict(), TLaneVerdict::Fail);
    EXPECT_EQ(b.Pipeline->Finish(results, exit), c.Finished);
    for (const TNotingSink* sink : {&before, &after}) {
      EXPECT_EQ(sink->Seen.size(), 2u);
      EXPECT_EQ(sink->FinishedWith, exit);
    }
    EXPECT_EQ(b.Said, (std::vector<std::string>{
                          "the broken report failed: disk on fire; the runs and their verdicts "
                          "stand"}));
    // Not required: the record says nothing of keeping, and the keeper has every run.
    EXPECT_EQ(results[0].Record->Recorded(), std::nullopt);
    EXPECT_EQ(b.Keeper->Kept.size(), 2u);
  }
}

// A bundle taken between jobs (from the central store) decides the next job whole: its job, its
// supply, and whether each run must be kept, which the station itself did not require; a bundle
// after it that does not require it lifts it again.
TEST(Pipeline, ABundleTakenBetweenJobsDecidesTheNextJobWithItsRecordRequirement) {
  TBench b(false);
  b.StandIns.Add("lost");  // its runs are kept nowhere
  TLaneEnv env = b.StandIns.Env();
  env.Keep = b.Pipeline->Keeping();
  std::mutex endedLock;
  std::vector<TLaneResult> ended;
  const TStationSetup own{TJob::Test, 0, false};
  TStation station(own, env, {}, [&](const TLaneResult& r) {
    std::lock_guard<std::mutex> lock(endedLock);
    ended.push_back(r);
  });
  const auto bundle = [](std::int64_t version, fleet::TPolicies policies) {
    fleet::TBundle made;
    made.Name = "kp-line";
    made.Version = version;
    made.Policies = policies;
    made.Limits = LimitsText(BuiltInLimits());
    return fleet::TVerifiedBundle{fleet::MakeBundleFile(made), {}, BuiltInLimits(), nullptr};
  };
  struct TCase {
    std::optional<fleet::TVerifiedBundle> Bundle;
    TJob Job;
    int PowerIndex;
    std::optional<bool> Recorded;
  };
  const TCase cases[] = {
      {std::nullopt, TJob::Test, 0, std::nullopt},
      {bundle(1, {TJob::Test, 1, false, true}), TJob::Test, 1, false},
      {bundle(2, {TJob::Update, 0, true, false}), TJob::Update, 0, std::nullopt},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Bundle ? c.Bundle->Id().Version : 0);
    station.SetSetup(c.Bundle ? UnderBundle(own, *c.Bundle) : own);
    station.PortChanged("lost", true);
    station.WaitIdle();
    station.PortChanged("lost", false);
    station.WaitIdle();
    std::lock_guard<std::mutex> lock(endedLock);
    ASSERT_FALSE(ended.empty());
    const results::TRunRecord& run = ended.back().Record->Runs.at(0);
    EXPECT_EQ(run.Job, c.Job);
    if (c.Job == TJob::Test) {
      EXPECT_EQ(run.PowerIndex, c.PowerIndex);
    }
    EXPECT_EQ(run.Recorded, c.Recorded);
    EXPECT_EQ(run.Bundle.has_value(), c.Bundle.has_value());
  }
  std::lock_guard<std::mutex> lock(endedLock);
  EXPECT_EQ(ended.size(), 3u);
  EXPECT_FALSE(b.Pipeline->AllKept());
}
