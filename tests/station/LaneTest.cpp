// Lanes: several programmers at once, each on its own port, line, clock and run.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "Lane.h"
#include "StandIns.h"
#include "TempDir.h"

using namespace kiv;
using namespace kiv::station;
using kiv::test::TStandIns;

namespace {

// Compared whole with a lane's failure text, so the CR LF breaks count. The escape \xB6 ends
// before the g because g is no hex digit, which leaves the two UTF-8 bytes of one letter.
const char* const NoAnswer =
    "Can't connect to Programmer\r\nVerbindung zum Programmer nicht m\xC3\xB6glich\r\nNO ANSWER";

// Every event of every lane, in the order each lane sent them.
struct TEventLog {
  // The returned function keeps a pointer to this log, so the log must outlive the lanes that
  // report to it. The lock covers the map lookup too, since a port's first event inserts its
  // entry.
  TLaneSink Sink() {
    return [this](const TLaneEvent& e) {
      std::lock_guard<std::mutex> lock(Mutex);
      ByPort[e.Port].push_back(e.Kind);
    };
  }
  std::mutex Mutex;
  // Read without the lock once RunLanes has returned. The order between different lanes is not
  // kept.
  std::map<std::string, std::vector<TLaneEvent::TKind>> ByPort;
};

}  // namespace

TEST(Lanes, EachLaneEndsOnItsOwnAndTheWorstDecidesTheExit) {
  struct TCase {
    std::string Port;
    const char* Switches;  // nullptr: no programmer there at all
    TLaneVerdict Verdict;
    int Exit;
    std::string Failure;
    std::vector<std::string> FailingPins;
  };
  const std::vector<TCase> cases{
      {"good-1", "", TLaneVerdict::Pass, 0, "", {}},
      {"stuck", "low=MISO", TLaneVerdict::Fail, 1, "", {"MISO: 0.0V/0.0V"}},
      {"silent", "silence@A0", TLaneVerdict::Error, 2, NoAnswer, {}},
      {"/nonexistent/kiv-port",
       nullptr,
       TLaneVerdict::Error,
       2,
       "Unable to open com port (Error: 2)",
       {}},
      {"good-2", "", TLaneVerdict::Pass, 0, "", {}},
  };
  TStandIns standIns;
  std::vector<TLaneSetup> setups;
  for (const TCase& c : cases) {
    if (c.Switches) standIns.Add(c.Port, c.Switches);
    setups.push_back({c.Port, TJob::Test, 0, false});
  }
  // A lane alone, for the time a good run takes on its own clock.
  standIns.Add("alone");
  const auto alone = RunLanes({{"alone", TJob::Test, 0, false}}, standIns.Env(), {});

  TEventLog log;
  const auto results = RunLanes(setups, standIns.Env(), log.Sink());
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].Port);
    const TLaneResult& r = results[i];
    EXPECT_EQ(r.Port, cases[i].Port);
    EXPECT_EQ(r.Verdict(), cases[i].Verdict);
    EXPECT_EQ(r.ExitStatus(), cases[i].Exit);
    EXPECT_EQ(r.FailureText(), cases[i].Failure);
    EXPECT_EQ(r.FailingPins(), cases[i].FailingPins);
    // A serial is expected where a programmer answered: "stuck" gives "SN-stuck", while the silent
    // lane and the one that could not open its port give an empty string.
    EXPECT_EQ(r.Serial(), cases[i].Switches && cases[i].Port != "silent" ? "SN-" + r.Port : "");
    // Each lane's events start with the job and end with the outcome.
    const auto& kinds = log.ByPort[r.Port];
    // Stops before front() and back(), which are undefined on an empty vector; looking up a port
    // that sent nothing creates just that. Even a lane whose port does not open must send both its
    // start and its end.
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(kinds.front(), TLaneEvent::Started);
    EXPECT_EQ(kinds.back(), TLaneEvent::Finished);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), TLaneEvent::Finished), 1);
  }
  // The failing lanes did not hold the good ones up by a single wait.
  EXPECT_EQ(results[0].DurationMs, alone[0].DurationMs);
  // The good lanes stand first and last, around the failing ones, and their durations must equal
  // the lone run's to the millisecond.
  EXPECT_EQ(results[4].DurationMs, alone[0].DurationMs);
  // The exits here are 0, 1, 2, 2 and 0, so the worst is 2; the first two lanes alone give 1, the
  // two good ones 0.
  EXPECT_EQ(WorstExitStatus(results), 2);
  EXPECT_EQ(WorstExitStatus({results[0], results[1]}), 1);
  EXPECT_EQ(WorstExitStatus({results[0], results[4]}), 0);
}

TEST(Lanes, VerdictFromTheOutcomes) {
  using U = TUpdateVerdict;
  using T = TTestVerdict;
  struct TCase {
    // Empty means that part of the job did not run.
    std::optional<U> Update;
    std::optional<T> Test;
    TLaneVerdict Verdict;
    int Exit;  // the same table as a single run's
  };
  // After an update that went through, the test decides: Written with ErrorsFound is Fail and 1.
  // An interruption has the verdict Error but exits with 130, the shell's 128 plus SIGINT's 2,
  // instead of 2.
  const TCase cases[] = {
      {std::nullopt, T::Passed, TLaneVerdict::Pass, 0},
      {std::nullopt, T::ErrorsFound, TLaneVerdict::Fail, 1},
      {std::nullopt, T::Failed, TLaneVerdict::Error, 2},
      {std::nullopt, T::Interrupted, TLaneVerdict::Error, 130},
      {U::Written, std::nullopt, TLaneVerdict::Pass, 0},
      {U::UpToDate, std::nullopt, TLaneVerdict::Pass, 0},
      {U::Failed, std::nullopt, TLaneVerdict::Error, 2},
      {U::Interrupted, std::nullopt, TLaneVerdict::Error, 130},
      {U::Written, T::ErrorsFound, TLaneVerdict::Fail, 1},
      {U::UpToDate, T::Failed, TLaneVerdict::Error, 2},
      {U::Written, T::Passed, TLaneVerdict::Pass, 0},
  };
  for (const TCase& c : cases) {
    TLaneResult r;
    // Just the verdict is set and the rest keeps its defaults, so the outcome has to follow from
    // the verdicts alone.
    if (c.Update) r.Update.emplace().Verdict = *c.Update;
    if (c.Test) r.Test.emplace().Verdict = *c.Test;
    EXPECT_EQ(r.Verdict(), c.Verdict) << (c.Update ? VerdictName(*c.Update) : "-") << " "
                                      << (c.Test ? VerdictName(*c.Test) : "-");
    EXPECT_EQ(r.ExitStatus(), c.Exit);
  }
}

TEST(Lanes, UpdateThenTestAndNoTestAfterAFailedUpdate) {
  TStandIns standIns;
  standIns.Add("fine");
  standIns.Add("no-loader", "silence@F2");
  const auto results =
      RunLanes({{"fine", TJob::UpdateTest, 0, false}, {"no-loader", TJob::UpdateTest, 0, false}},
               standIns.Env(), {});
  // An assertion that stops the test, because the lines below dereference both optionals.
  ASSERT_TRUE(results[0].Update && results[0].Test);
  EXPECT_EQ(results[0].Update->Verdict, TUpdateVerdict::Written);
  EXPECT_EQ(results[0].Update->BlocksWritten, 74);
  EXPECT_EQ(results[0].Test->Verdict, TTestVerdict::Passed);
  EXPECT_EQ(results[0].Verdict(), TLaneVerdict::Pass);
  // The lane adds no time of its own between the update and the test.
  EXPECT_EQ(results[0].DurationMs, results[0].Update->DurationMs + results[0].Test->DurationMs);

  ASSERT_TRUE(results[1].Update);
  EXPECT_FALSE(results[1].Test);
  EXPECT_EQ(results[1].FailureText(), "KIV-PROG not found");
  EXPECT_EQ(results[1].Verdict(), TLaneVerdict::Error);
}

TEST(Lanes, PortGoneMidUpdateEndsTheRunAndTheNextRunStartsFromTheTop) {
  TStandIns standIns;
  sim::TProgrammer& device = standIns.Add("p");
  // Declared ahead of the lane because the callback captures this pointer by reference. It is set
  // before Run sends the first event.
  std::unique_ptr<TLane> lane;
  int blocksSeen = 0;
  lane = std::make_unique<TLane>(
      TLaneSetup{"p", TJob::Update, 0, false}, standIns.Env(), [&](const TLaneEvent& e) {
        // The counter comes last in the condition, so other events and the report at position 0 do
        // not raise it.
        if (e.Kind == TLaneEvent::Run && e.Event.Kind == TRunEvent::TKind::Progress &&
            e.Event.Position > 0 && ++blocksSeen == 30)
          lane->PortGone();
      });
  const TLaneResult cut = lane->Run();
  EXPECT_EQ(cut.FailureText(), "WriteFile function failed (Error: 5)");
  // The port goes during the 30th counted report, and that block's write then fails, which leaves
  // 29 written.
  EXPECT_EQ(cut.Update->BlocksWritten, 29);
  EXPECT_EQ(cut.Verdict(), TLaneVerdict::Error);

  // Plugged in again: a new lane writes the whole image.
  const auto again = RunLanes({{"p", TJob::Update, 0, false}}, standIns.Env(), {});
  EXPECT_EQ(again[0].Update->Verdict, TUpdateVerdict::Written);
  EXPECT_EQ(again[0].Update->BlocksWritten, 74);
  const auto image = CarriedImageBytes();
  // Compares as many bytes as the image has, from offset 8192 of the flash. The device is the same
  // one the cut run wrote to.
  EXPECT_TRUE(std::equal(image.begin(), image.end(), device.Flash.begin() + 8192));
}

// Each lane judges by the limits and keeps the downgrade policy of its setup: a programmer with
// newer firmware is kept and then tested, a supply beyond the built-in window passes a wider one.
TEST(Lanes, EachLaneTakesItsLimitsAndDowngradePolicy) {
  TStandIns standIns;
  standIns.Add("newer", "fwversion=48,vcc=370");
  standIns.Add("older", "fwversion=46");
  // A copy of the built-in table that differs in its Id and the first supply's tolerance, so the
  // Id in a result tells which table judged it.
  TLimitTable wide = BuiltInLimits();
  wide.Id = {"wide", "1", std::string(64, 'd')};
  wide.Supplies[0].Tolerance = 40;
  // Both lanes keep newer firmware, yet just the 48 is kept; the 46 is older than the carried
  // image and gets written.
  const auto results = RunLanes({{"newer", TJob::UpdateTest, 0, false, wide, true},
                                 {"older", TJob::UpdateTest, 0, false, BuiltInLimits(), true}},
                                standIns.Env(), {});
  ASSERT_TRUE(results[0].Update && results[0].Test);
  EXPECT_EQ(results[0].Update->Verdict, TUpdateVerdict::NewerKept);
  EXPECT_EQ(results[0].Update->BlocksWritten, 0);
  EXPECT_EQ(results[0].Test->Verdict, TTestVerdict::Passed);
  EXPECT_EQ(results[0].Test->Limits, wide.Id);
  EXPECT_EQ(results[0].Verdict(), TLaneVerdict::Pass);
  EXPECT_EQ(results[0].ExitStatus(), 0);
  ASSERT_TRUE(results[1].Update && results[1].Test);
  EXPECT_EQ(results[1].Update->Verdict, TUpdateVerdict::Written);
  EXPECT_EQ(results[1].Test->Limits, BuiltInLimits().Id);
}

TEST(Lanes, AStoppedLaneEndsQuietlyAsInterrupted) {
  TStandIns standIns;
  standIns.Add("p");
  std::unique_ptr<TLane> lane;
  int blocksSeen = 0;
  lane = std::make_unique<TLane>(
      TLaneSetup{"p", TJob::UpdateTest, 0, false}, standIns.Env(), [&](const TLaneEvent& e) {
        if (e.Kind == TLaneEvent::Run && e.Event.Kind == TRunEvent::TKind::Progress &&
            e.Event.Position > 0 && ++blocksSeen == 10)
          lane->Stop();
      });
  const TLaneResult r = lane->Run();
  ASSERT_TRUE(r.Update);
  EXPECT_EQ(r.Update->Verdict, TUpdateVerdict::Interrupted);
  // Unlike a lost port, a stop lets the block in hand finish: stopped during the 10th report, the
  // run counts 10 blocks, not 9.
  EXPECT_EQ(r.Update->BlocksWritten, 10);
  // The job was update and test, but a stop during the update also cancels the test.
  EXPECT_FALSE(r.Test);
  EXPECT_EQ(r.Verdict(), TLaneVerdict::Error);
  EXPECT_EQ(r.FailureText(), "Interrupted");
}

TEST(Lanes, TheSamePortUnderTwoNames) {
  kiv::test::TTempDir dir;
  kiv::test::WriteText(dir / "ttyX", "");
  ASSERT_EQ(symlink((dir / "ttyX").c_str(), (dir / "by-id-X").c_str()), 0);
  struct TCase {
    std::vector<std::string> Ports;
    // The pair holds the names as they were given, in list order, not the file they lead to.
    std::optional<std::pair<std::string, std::string>> Same;
  };
  // The link, the plain path and the one with "/./" all reach ttyX and so match. The file ttyY is
  // not created, and names without a file match nothing unless they are equal.
  const std::vector<TCase> cases{
      {{dir / "ttyX", dir / "ttyY"}, std::nullopt},
      {{dir / "ttyX", dir / "ttyX"}, std::pair{dir / "ttyX", dir / "ttyX"}},
      {{dir / "by-id-X", dir / "ttyY", dir / "ttyX"}, std::pair{dir / "by-id-X", dir / "ttyX"}},
      {{dir / "ttyX", dir.Path.string() + "/./ttyX"},
       std::pair{dir / "ttyX", dir.Path.string() + "/./ttyX"}},
      {{"simulated-1", "simulated-2"}, std::nullopt},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(FindSamePort(c.Ports), c.Same) << c.Ports[0] << " " << c.Ports[1];
}
