// Several programmers at once: kivprog with 8 ports against 8 kivprog-sim on pseudo-terminals,
// beside kivprog with one port, on real time. Wall time from the clock; CPU time from the kernel's
// accounting of the kivprog child (the stand-ins are not counted).
//
//   cmake --preset default && cmake --build --preset default --target lanes_bench
//   build/default/bin/lanes_bench [lanes] [repetitions] [--informational]      # default 8 and 3
//
// Targets: 8 lanes tested in parallel, wall <= 1.05 x one test run; updated in parallel, wall <=
// 1.10 x one update run, each judged on the worst repetition; CPU time per lane about that of a
// lone run (printed, not judged). The runs are recorded into a store in a temporary folder, which
// is counted afterwards. Ends with 1 when a target is missed (0 with --informational), 2 when a
// run failed or the store does not hold every run.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "SimProcess.h"
#include "Spawn.h"
#include "Store.h"
#include "Targets.h"

namespace {

using kiv::bench::TMeasure;

TMeasure RunKivprog(const std::string& command, const std::vector<std::string>& ports,
                    const std::string& db) {
  std::vector<std::string> args{command, "--db", db};
  for (const auto& p : ports) {
    args.push_back("--port");
    args.push_back(p);
  }
  return kiv::bench::Spawn(KIV_PROG, std::move(args));
}

// Runs the command on `lanes` fresh stand-ins (a fresh flash each, so every update writes).
TMeasure Measure(const std::string& command, int lanes, const std::string& db) {
  std::vector<std::unique_ptr<kiv::test::TSimProcess>> sims;
  std::vector<std::string> ports;
  for (int i = 0; i < lanes; ++i) {
    sims.push_back(std::make_unique<kiv::test::TSimProcess>(KIV_SIM, std::vector<std::string>{}));
    ports.push_back(sims.back()->Path);
  }
  return RunKivprog(command, ports, db);
}

}  // namespace

int main(int argc, char** argv) {
  kiv::bench::TTargets targets(argc, argv);
  const int lanes = argc > 1 ? std::atoi(argv[1]) : 8;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 3;
  if (lanes <= 0 || reps <= 0) return 64;
  char folder[] = "/tmp/kiv-lanes-bench-XXXXXX";
  if (!mkdtemp(folder)) return 2;
  const std::string db = std::string(folder) + "/results.db";
  std::printf("%-7s %5s %10s %10s %12s %12s\n", "run", "lanes", "wall ms", "cpu ms", "cpu/lane ms",
              "wall/lone");
  double worst[2] = {0, 0};
  int status = 0;
  for (int c = 0; c < 2 && status == 0; ++c) {
    const char* command = c == 0 ? "test" : "update";
    for (int r = 0; r < reps; ++r) {
      const TMeasure one = Measure(command, 1, db);
      const TMeasure many = Measure(command, lanes, db);
      if (one.Exit != 0 || many.Exit != 0) {
        std::fprintf(stderr, "lanes_bench: kivprog %s exited with %d / %d\n", command, one.Exit,
                     many.Exit);
        status = 2;
        break;
      }
      std::printf("%-7s %5d %10.1f %10.1f %12.2f %12s\n", command, 1, one.WallMs, one.CpuMs,
                  one.CpuMs, "");
      std::printf("%-7s %5d %10.1f %10.1f %12.2f %12.4f\n", command, lanes, many.WallMs, many.CpuMs,
                  many.CpuMs / lanes, many.WallMs / one.WallMs);
      worst[c] = std::max(worst[c], many.WallMs / one.WallMs);
    }
  }
  std::int64_t recorded = 0, passed = 0;
  if (status == 0) {
    const auto runs = kiv::results::TStore::Open(db)->Query({}, kiv::results::TDetail::Runs);
    recorded = std::int64_t(runs.size());
    for (const auto& run : runs)
      passed += run.Good();
  }
  std::filesystem::remove_all(folder);
  if (status != 0) return status;
  const std::int64_t made = 2LL * reps * (1 + lanes);
  std::printf("%lld runs made: the store counts %lld runs, %lld of them passed\n",
              static_cast<long long>(made), static_cast<long long>(recorded),
              static_cast<long long>(passed));
  if (recorded != made || passed != made)
    targets.Broken("the store does not hold every run as passed");
  targets.AtMost(std::to_string(lanes) + " lanes tested, wall / one test run, worst", worst[0],
                 1.05, "");
  targets.AtMost(std::to_string(lanes) + " lanes updated, wall / one update run, worst", worst[1],
                 1.10, "");
  return targets.ExitStatus();
}
