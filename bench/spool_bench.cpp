// The spool's figures.
//   spool_bench commit [FOLDER]   1,000 runs committed to a spool in FOLDER (default: the system's
//                                 temporary folder): median and worst, against 6.8 ms (2 % of the
//                                 340 ms of waits of the shortest run, an up-to-date update)
//   spool_bench forward URI       10,000 runs waiting in a spool forwarded to the PostgreSQL
//                                 database URI (into a schema of its own): runs per second,
//                                 against 1,000
// Each counts the runs in the store it wrote before it prints a figure, and ends with 1 when a
// figure misses its target (0 with --informational), 2 when the store does not hold what was made.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Db.h"
#include "Recorder.h"
#include "SampleOutcomes.h"
#include "Spool.h"
#include "Store.h"
#include "Targets.h"

using namespace kiv;
using namespace kiv::results;
using kiv::bench::TTargets;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t T0 = 1765843200000;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

TRunRecord Sample(int i) {
  TRunRecord r = MakeRecord(test::SampleTest("KP-" + std::to_string(i % 2000), T0 + i));
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
  r.RunId = id;
  return r;
}

int Commit(const std::filesystem::path& folder, TTargets& targets) {
  const std::filesystem::path spool =
      folder / ("spool-bench-" + std::to_string(::getpid()) + ".db");
  // As the recorder writes it: the spool's own settings, synced at every commit.
  TRecorder recorder(spool.string(), {.BusyTimeoutMs = 2000, .Checkpoints = false});
  std::vector<double> ms;
  for (int i = 0; i < 1000; ++i) {
    const TRunRecord r = Sample(i);
    const auto start = Clock::now();
    if (auto failure = recorder.Record(r)) {
      std::fprintf(stderr, "spool_bench: %s\n", failure->c_str());
      return 1;
    }
    ms.push_back(Ms(Clock::now() - start));
  }
  const std::int64_t counted = TStore::Open(spool.string())->Count();
  std::sort(ms.begin(), ms.end());
  std::printf(
      "spool commit per run, 1,000 runs: median %.2f ms, 95th %.2f ms, worst %.2f ms; the spool "
      "counts %lld runs\n",
      ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back(), static_cast<long long>(counted));
  for (const char* end : {"", "-wal", "-shm"})
    std::filesystem::remove(spool.string() + end);
  if (counted != 1000) targets.Broken("the spool does not hold the 1,000 runs committed");
  targets.AtMost("spool commit per run, worst", ms.back(), 6.8, "ms");
  return targets.ExitStatus();
}

int Forward(const std::string& uri, TTargets& targets) {
  const std::string schema = "spool_bench_" + std::to_string(::getpid());
  const std::string central =
      uri + (uri.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + schema;
  const std::filesystem::path spool = std::filesystem::temp_directory_path() /
                                      ("spool-bench-" + std::to_string(::getpid()) + ".db");
  int status = 0;
  try {
    db::OpenPostgres(uri)->Exec("CREATE SCHEMA " + schema);
    auto filled = TStore::Open(spool.string(), {.Durable = false});
    for (int i = 0; i < 10000; ++i)
      filled->Write(Sample(i));
    filled.reset();
    auto from = TStore::Open(spool.string());
    auto to = TStore::Open(central);
    const auto start = Clock::now();
    const TForwarded done = ForwardSpool(*from, *to, TStore::Destination(central));
    const double s = Ms(Clock::now() - start) / 1000;
    if (done.Failure || done.Left != 0) {
      std::fprintf(stderr, "spool_bench: %s\n", done.Failure.value_or("runs left").c_str());
      status = 2;
    } else {
      const std::int64_t counted = to->Count();
      std::printf(
          "forwarding 10,000 waiting runs: %.2f s, %.0f runs per second; %lld forwarded, the "
          "server counts %lld runs\n",
          s, double(done.Forwarded) / s, static_cast<long long>(done.Forwarded),
          static_cast<long long>(counted));
      if (counted != 10000) targets.Broken("the server does not hold the 10,000 runs");
      targets.AtLeast("forwarding to PostgreSQL", double(done.Forwarded) / s, 1000, "runs/s");
      status = targets.ExitStatus();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "spool_bench: %s\n", e.what());
    status = 2;
  }
  try {
    db::OpenPostgres(uri)->Exec("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
  } catch (const std::exception&) {
  }
  for (const char* end : {"", "-wal", "-shm"})
    std::filesystem::remove(spool.string() + end);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  TTargets targets(argc, argv);
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "commit")
    return Commit(
        argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path(),
        targets);
  if (what == "forward" && argc > 2) return Forward(argv[2], targets);
  std::fprintf(stderr, "usage: spool_bench commit [FOLDER] | forward URI [--informational]\n");
  return 64;
}
