// Runs on a serial server: kivprog through Debian's ser2net on loopback against the same run on
// the stand-in's own pseudo-terminal; through a proxy of 20 ms round trip against its floor; and
// 16 lanes on one server against one.
//
//   build/default/bin/remote_bench [repetitions] [--informational]      # default 3
//
// The floor at a round trip R: the run's own waits (a replay on the virtual clock) plus R for
// each of its exchanges, all of them a request and its answer. Targets: remote / local <= 1.05
// for a test run and an update; at 20 ms, wall / local <= floor / local + 0.05; 16 lanes on one
// server <= 1.05 times one lane. Figures are the medians of the repetitions, printed with min
// and max. Each run is read back from the store: all of them kept, all passed. Ends with 1 when a
// target is missed (0 with --informational), 2 when a run failed, ser2net is missing or the store
// does not hold every run.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "RemoteServer.h"
#include "Replay.h"
#include "SimProcess.h"
#include "Spawn.h"
#include "Store.h"
#include "Targets.h"

using namespace kiv;

namespace {

using bench::Replay;
using bench::TReplay;

// kivprog with the arguments; its wall time in ms, or -1 when it did not end with 0.
double RunKivprog(std::vector<std::string> args) {
  const bench::TMeasure m = bench::Spawn(KIV_PROG, std::move(args));
  return m.Exit == 0 ? m.WallMs : -1;
}

struct TSeries {
  std::vector<double> Ms;
  double Median() const {
    std::vector<double> v = Ms;
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
  void Print(const char* what) const {
    std::printf("  %-34s min %8.1f  median %8.1f  max %8.1f ms\n", what,
                *std::min_element(Ms.begin(), Ms.end()), Median(),
                *std::max_element(Ms.begin(), Ms.end()));
  }
};

}  // namespace

int main(int argc, char** argv) {
  kiv::bench::TTargets targets(argc, argv);
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  if (test::Ser2net().empty()) {
    std::fprintf(stderr, "remote_bench: ser2net is not installed (scripts/install-deps.sh)\n");
    return 2;
  }
  char pattern[] = "/tmp/kiv-remote-bench-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  const std::string db = folder + "/runs.db";
  constexpr int RoundTripMs = 20;
  constexpr int Lanes = 16;

  int failed = 0, made = 0;
  const auto run = [&](TSeries& s, std::vector<std::string> args) {
    args.insert(args.end(), {"--db", db});
    const double ms = RunKivprog(args);
    ++made;
    if (ms < 0) {
      ++failed;
      std::fprintf(stderr, "remote_bench: kivprog %s %s failed\n", args[0].c_str(),
                   args[2].c_str());
      return;
    }
    s.Ms.push_back(ms);
  };

  TSeries localTest, remoteTest, slowTest, localUpdate, remoteUpdate, slowUpdate, one, many;
  {
    test::TSimProcess sim(KIV_SIM, {});
    test::TSer2net server(folder + "/one", {sim.Path});
    if (sim.Path.empty() || server.Pid < 0) {
      std::fprintf(stderr, "remote_bench: no stand-in or no server\n");
      return 2;
    }
    test::TProxy proxy(server.Ports[0], RoundTripMs, 0);
    for (int r = 0; r < reps; ++r) {
      run(localTest, {"test", "--port", sim.Path});
      run(remoteTest, {"test", "--port", server.Name()});
      run(slowTest, {"test", "--port", proxy.Name()});
      run(localUpdate, {"update", "--port", sim.Path, "--force"});
      run(remoteUpdate, {"update", "--port", server.Name(), "--force"});
      run(slowUpdate, {"update", "--port", proxy.Name(), "--force"});
    }
  }
  {
    std::vector<std::unique_ptr<test::TSimProcess>> sims;
    std::vector<std::string> terminals;
    for (int i = 0; i < Lanes; ++i) {
      sims.push_back(std::make_unique<test::TSimProcess>(KIV_SIM, std::vector<std::string>{}));
      terminals.push_back(sims.back()->Path);
    }
    test::TSer2net server(folder + "/many", terminals);
    if (server.Pid < 0) return 2;
    std::vector<std::string> all{"test"};
    for (int i = 0; i < Lanes; ++i)
      all.insert(all.end(), {"--port", server.Name(i)});
    for (int r = 0; r < reps; ++r) {
      run(one, {"test", "--port", server.Name(0)});
      run(many, all);
    }
  }

  // Read back: every run kept, every one passed (a lane run keeps one run per lane).
  const std::int64_t expected = made - static_cast<std::int64_t>(many.Ms.size() + failed) +
                                static_cast<std::int64_t>(many.Ms.size()) * Lanes;
  std::int64_t recorded = 0, passed = 0;
  if (failed == 0) {
    const auto runs = results::TStore::Open(db)->Query({}, results::TDetail::Runs);
    recorded = std::int64_t(runs.size());
    for (const auto& r : runs)
      passed += r.Good();
  }
  std::filesystem::remove_all(folder);
  if (failed) return 2;

  const TReplay test = Replay(false), update = Replay(true);
  std::printf("remote_bench: %d repetitions; the store counts %lld runs, %lld passed (%lld made)\n",
              reps, static_cast<long long>(recorded), static_cast<long long>(passed),
              static_cast<long long>(expected));
  localTest.Print("test, local pseudo-terminal");
  remoteTest.Print("test, ser2net on loopback");
  slowTest.Print("test, ser2net at 20 ms round trip");
  localUpdate.Print("update, local pseudo-terminal");
  remoteUpdate.Print("update, ser2net on loopback");
  slowUpdate.Print("update, ser2net at 20 ms round trip");
  one.Print("one remote lane");
  many.Print("16 remote lanes on one server");
  if (recorded != expected || passed != expected)
    targets.Broken("the store does not hold every run as passed");

  const auto floorOf = [&](const TReplay& r, const TSeries& local) {
    return (r.WaitsMs + double(r.Exchanges) * RoundTripMs) / local.Median();
  };
  std::printf("  test: waits %ld ms, %ld exchanges; update: waits %ld ms, %ld exchanges\n",
              test.WaitsMs, test.Exchanges, update.WaitsMs, update.Exchanges);
  targets.AtMost("test run, ser2net on loopback / local", remoteTest.Median() / localTest.Median(),
                 1.05, "");
  targets.AtMost("update, ser2net on loopback / local",
                 remoteUpdate.Median() / localUpdate.Median(), 1.05, "");
  const double testFloor = floorOf(test, localTest), updateFloor = floorOf(update, localUpdate);
  std::printf("  floor at %d ms: test %.3f, update %.3f of the local run\n", RoundTripMs, testFloor,
              updateFloor);
  targets.AtMost("test run at 20 ms / local (floor " + std::to_string(testFloor).substr(0, 5) + ")",
                 slowTest.Median() / localTest.Median(), testFloor + 0.05, "");
  targets.AtMost("update at 20 ms / local (floor " + std::to_string(updateFloor).substr(0, 5) + ")",
                 slowUpdate.Median() / localUpdate.Median(), updateFloor + 0.05, "");
  targets.AtMost("16 remote lanes / one", many.Median() / one.Median(), 1.05, "");
  return targets.ExitStatus();
}
