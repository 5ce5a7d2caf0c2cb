// The spool's figures.
//   spool_bench commit [FOLDER]   1,000 runs committed to a spool in FOLDER (default: the system's
//                                 temporary folder): median, 99th percentile and worst, against
//                                 1, 3 and 6.8 ms (2 % of the 340 ms of waits of the shortest
//                                 run, an up-to-date update); eight at a time, 50 ms apart;
//                                 the disk's own synced writes are timed beside them
//   spool_bench forward URI       10,000 runs waiting in a spool forwarded to the PostgreSQL
//                                 database URI (into a schema of its own), then the same rows
//                                 copied in plainly (COPY) into the same tables in a scratch
//                                 schema: runs per second of both, and forwarding at least 0.8
//                                 of the plain copy (the best of three rounds of each)
// Each counts the runs in the store it wrote before it prints a figure, and ends with 1 when a
// figure misses its target (0 with --informational), 2 when the store does not hold what was made.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Db.h"
#include "DiskSync.h"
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
  constexpr int Runs = 1000;
  const std::filesystem::path spool =
      folder / ("spool-bench-" + std::to_string(::getpid()) + ".db");
  int status = 0;
  {
    // As the recorder thread writes it: the spool's own settings, synced at every commit, its
    // checkpoints made by the recorder on a thread of their own. The first write opens (and
    // here makes) the spool, which a station does when it starts: it is shown apart.
    TRecorder recorder(spool.string(), SpoolOptions({}));
    std::vector<double> ms;
    double first = 0;
    for (int i = 0; i <= Runs; ++i) {
      const TRunRecord r = Sample(i);
      const auto start = Clock::now();
      if (auto failure = recorder.Record(r)) {
        std::fprintf(stderr, "spool_bench: %s\n", failure->c_str());
        return 1;
      }
      (i == 0 ? first : ms.emplace_back()) = Ms(Clock::now() - start);
      if (i % bench::CommitBurst == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(bench::CommitPauseMs));
    }
    const std::int64_t counted = TStore::Open(spool.string(), SpoolOptions({}))->Count();
    std::sort(ms.begin(), ms.end());
    const double median = bench::Percentile(ms, 50), p99 = bench::Percentile(ms, 99);
    std::printf(
        "spool commit per run, %d runs: median %.2f ms, 99th %.2f ms, worst %.2f ms (the first, "
        "opening the spool: %.1f ms); the spool counts %lld runs\n",
        Runs, median, p99, ms.back(), first, static_cast<long long>(counted));
    if (counted != Runs + 1) targets.Broken("the spool does not hold the runs committed");
    // What the disk under the spool gave any synced write meanwhile: the figures' floor.
    bench::PrintDiskSync(bench::DiskSync(folder, Runs, bench::DiskSyncPages));
    targets.AtMost("spool commit per run, median", median, bench::CommitMedianMs, "ms");
    targets.AtMost("spool commit per run, 99th percentile", p99, bench::CommitP99Ms, "ms");
    targets.AtMost("spool commit per run, worst", ms.back(), bench::CommitWorstMs, "ms");
    status = targets.ExitStatus();
  }
  for (const char* end : {"", "-wal", "-shm"})
    std::filesystem::remove(spool.string() + end);
  return status;
}

std::string InSchema(const std::string& uri, const std::string& schema) {
  return uri + (uri.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" +
         schema;
}

// How many rows each table holds, as the server counts them.
std::vector<std::int64_t> Counted(db::TConnection& c, const std::vector<std::string>& tables) {
  std::vector<std::int64_t> counts;
  for (const std::string& t : tables)
    c.Query("SELECT count(*) FROM " + t, {},
            [&](const db::TRow& r) { counts.push_back(r.Int(0)); });
  return counts;
}

// The tables a forwarded run fills, in the order a copy fills them.
const std::vector<std::string> Tables = {"runs", "pins", "readings", "reading_days"};

// The rows the forwarder left on the server, copied out and then in again, as they are, into the
// same tables (made by the store itself) in a scratch schema of their own: the pace of a plain
// COPY of the same rows, what the server takes in when nothing else is done. Seconds.
double PlainCopy(const std::string& uri, const std::string& from, const std::string& scratch) {
  TStore::Open(InSchema(uri, scratch));  // the same tables, indexes and all, empty
  auto source = db::OpenPostgres(InSchema(uri, from));
  std::vector<std::string> rows;
  for (const std::string& t : Tables)
    rows.push_back(source->CopyOut("COPY " + t + " TO STDOUT", std::size_t(1) << 30));
  auto target = db::OpenPostgres(InSchema(uri, scratch));
  const auto start = Clock::now();
  target->Begin();
  for (std::size_t i = 0; i < Tables.size(); ++i)
    target->CopyIn("COPY " + Tables[i] + " FROM STDIN", rows[i]);
  target->Commit();
  return Ms(Clock::now() - start) / 1000;
}

// One round: Runs runs spooled, forwarded to schema, then the same rows copied plainly into
// scratch. Seconds of each; whether the server held every run once, whole.
struct TRound {
  double Forward = 0, Copy = 0;
  bool Whole = false, Same = false;
};

TRound Round(const std::string& uri, const std::string& schema, const std::string& scratch,
             const std::filesystem::path& spool) {
  constexpr int Runs = 10000;
  const std::string central = InSchema(uri, schema);
  for (const std::string& s : {schema, scratch})
    db::OpenPostgres(uri)->Exec("CREATE SCHEMA " + s);
  const TStoreOptions asSpool = {.Kind = TStoreKind::Spool};
  {
    TStoreOptions filling = asSpool;
    filling.Durable = false;
    auto filled = TStore::Open(spool.string(), filling);
    std::vector<TRunRecord> runs;
    for (int i = 0; i < Runs; ++i) {
      runs.push_back(Sample(i));
      runs.back().Destination = TStore::Destination(central);
    }
    filled->WriteAll(runs);
  }
  // As the station's forwarder and `kivprog sync` open it.
  auto from = TStore::Open(spool.string(), ForwarderOptions({}));
  auto to = TStore::Open(central);
  const auto start = Clock::now();
  const TForwarded done = ForwardSpool(*from, *to, TStore::Destination(central));
  TRound round;
  round.Forward = Ms(Clock::now() - start) / 1000;
  if (done.Failure) throw std::runtime_error(*done.Failure);
  const TRunRecord one = Sample(0);
  const std::vector<std::int64_t> held = Counted(*db::OpenPostgres(central), Tables);
  round.Copy = PlainCopy(uri, schema, scratch);
  const std::vector<std::int64_t> copied =
      Counted(*db::OpenPostgres(InSchema(uri, scratch)), Tables);
  const std::int64_t left = from->Count();
  std::printf(
      "  forwarded %lld runs in %.2f s, %.0f runs/s, %lld left in the spool; the server holds %lld "
      "runs, %lld pins, %lld readings, %lld rows of totals\n"
      "  plain COPY of the same rows in %.2f s, %.0f runs/s; the copy holds %lld runs, %lld pins, "
      "%lld readings, %lld rows of totals; forwarding / plain COPY %.3f\n",
      static_cast<long long>(done.Forwarded), round.Forward, Runs / round.Forward,
      static_cast<long long>(left), static_cast<long long>(held[0]),
      static_cast<long long>(held[1]), static_cast<long long>(held[2]),
      static_cast<long long>(held[3]), round.Copy, Runs / round.Copy,
      static_cast<long long>(copied[0]), static_cast<long long>(copied[1]),
      static_cast<long long>(copied[2]), static_cast<long long>(copied[3]),
      round.Copy / round.Forward);
  round.Whole = held[0] == Runs && held[1] == Runs * std::int64_t(one.Pins.size()) &&
                held[2] == Runs * std::int64_t(one.Readings.size()) && done.Forwarded == Runs &&
                left == 0;
  round.Same = copied == held;
  return round;
}

int Forward(const std::string& uri, TTargets& targets) {
  // Three rounds, each forwarding and then copying; the best of each is compared, so a moment
  // of another program's load on a shared machine counts against neither.
  constexpr int Rounds = 3;
  const std::string name = "spool_bench_" + std::to_string(::getpid());
  const std::filesystem::path spool = std::filesystem::temp_directory_path() /
                                      ("spool-bench-" + std::to_string(::getpid()) + ".db");
  std::vector<std::string> schemas;
  int status = 0;
  try {
    double forward = 1e30, copy = 1e30;
    bool whole = true, same = true;
    std::printf("10,000 waiting runs forwarded to PostgreSQL, then copied plainly, %d rounds:\n",
                Rounds);
    for (int i = 0; i < Rounds; ++i) {
      const std::string schema = name + "_" + std::to_string(i);
      schemas.push_back(schema);
      schemas.push_back(schema + "_copy");
      const TRound round = Round(uri, schema, schema + "_copy", spool);
      forward = std::min(forward, round.Forward);
      copy = std::min(copy, round.Copy);
      whole = whole && round.Whole;
      same = same && round.Same;
    }
    const double ratio = copy / forward;
    std::printf(
        "forwarding: best %.2f s, %.0f runs/s; plain COPY of the same rows: best %.2f s, %.0f "
        "runs/s; forwarding / plain COPY %.3f\n",
        forward, 10000 / forward, copy, 10000 / copy, ratio);
    if (!whole) targets.Broken("the server does not hold each of the 10,000 runs once, whole");
    if (!same) targets.Broken("the plain copy holds other rows than the forwarder left");
    targets.AtLeast("forwarding to PostgreSQL against a plain COPY", ratio, 0.8, "");
    status = targets.ExitStatus();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "spool_bench: %s\n", e.what());
    status = 2;
  }
  for (const std::string& s : schemas) {
    try {
      db::OpenPostgres(uri)->Exec("DROP SCHEMA IF EXISTS " + s + " CASCADE");
    } catch (const std::exception&) {
    }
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
