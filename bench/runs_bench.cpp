// Whole runs on real time: kivprog against kivprog-sim on a pseudo-terminal, side by side with
// the waits each run must make. The waits come from replaying the very same run on the virtual
// clock; the real run's wall time and CPU time come from the kernel's accounting of the child.
//
//   cmake --preset default && cmake --build build/default -j2
//   build/default/bin/runs_bench [repetitions] [--informational]      # default 3
//   build/default/bin/runs_bench --waits            # only the waits, for other harnesses
//
// Targets: test run wall/waits <= 1.02 and CPU/wall <= 0.02; update run wall/waits <= 1.03, each
// judged on the worst of the repetitions. The runs are recorded, as on a line, into a store in a
// temporary folder, which is counted afterwards. Ends with 1 when a target is missed (0 with
// --informational), 2 when a run failed or the store does not hold every run.
#include <fcntl.h>
#include <sys/resource.h>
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

#include "Replay.h"
#include "SimProcess.h"
#include "Spawn.h"
#include "Store.h"
#include "Targets.h"

using namespace kiv;

namespace {

using bench::TMeasure;

// The sum of the pauses the run itself makes, from a replay on the virtual clock.
long WaitsOf(bool update) {
  return bench::Replay(update).WaitsMs;
}

TMeasure RunKivprog(const std::string& command, const std::string& port, const std::string& db) {
  return bench::Spawn(KIV_PROG, {command, "--port", port, "--db", db});
}

}  // namespace

int main(int argc, char** argv) {
  kiv::bench::TTargets targets(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "--waits") {
    std::printf("test %ld\nupdate %ld\n", WaitsOf(false), WaitsOf(true));
    return 0;
  }
  const int reps = argc > 1 ? std::atoi(argv[1]) : 3;
  if (reps <= 0) return 64;
  char folder[] = "/tmp/kiv-runs-bench-XXXXXX";
  if (!mkdtemp(folder)) return 2;
  const std::string db = std::string(folder) + "/results.db";
  std::printf("%-8s %10s %10s %10s %12s %10s\n", "run", "waits ms", "wall ms", "cpu ms",
              "wall/waits", "cpu/wall");
  double worstTest = 0, worstCpu = 0, worstUpdate = 0;
  int status = 0;
  for (bool update : {false, true}) {
    const long waits = WaitsOf(update);
    for (int r = 0; r < reps && status == 0; ++r) {
      // A fresh stand-in each time, so every update writes the whole image.
      test::TSimProcess sim(KIV_SIM, {});
      const TMeasure m = RunKivprog(update ? "update" : "test", sim.Path, db);
      if (m.Exit != 0) {
        std::fprintf(stderr, "runs_bench: kivprog %s exited with %d\n", update ? "update" : "test",
                     m.Exit);
        status = 2;
        break;
      }
      const double ratio = m.WallMs / static_cast<double>(waits);
      std::printf("%-8s %10ld %10.1f %10.1f %12.4f %10.4f\n", update ? "update" : "test", waits,
                  m.WallMs, m.CpuMs, ratio, m.CpuMs / m.WallMs);
      (update ? worstUpdate : worstTest) = std::max(update ? worstUpdate : worstTest, ratio);
      if (!update) worstCpu = std::max(worstCpu, m.CpuMs / m.WallMs);
    }
  }
  std::int64_t recorded = 0, passed = 0;
  if (status == 0) {
    const auto runs = results::TStore::Open(db)->Query({}, results::TDetail::Runs);
    recorded = std::int64_t(runs.size());
    for (const auto& run : runs)
      passed += run.Good();
  }
  std::filesystem::remove_all(folder);
  if (status != 0) return status;
  std::printf("%d test and %d update runs: the store counts %lld runs, %lld of them passed\n", reps,
              reps, static_cast<long long>(recorded), static_cast<long long>(passed));
  if (recorded != 2 * reps || passed != 2 * reps)
    targets.Broken("the store does not hold every run as passed");
  targets.AtMost("test run, wall / waits, worst", worstTest, 1.02, "");
  targets.AtMost("test run, CPU / wall, worst", worstCpu, 0.02, "");
  targets.AtMost("update run, wall / waits, worst", worstUpdate, 1.03, "");
  return targets.ExitStatus();
}
