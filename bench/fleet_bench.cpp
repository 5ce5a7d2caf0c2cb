// The fleet's figures against a PostgreSQL server:
//   fleet_bench beat URI [BEATS]   the CPU a heartbeat costs the station: BEATS beats (default
//                                  200) 10 ms apart on the heartbeat's own thread, each timed on
//                                  that thread's CPU clock, and the table counted afterwards
//   fleet_bench list URI [RUNS]    kivprog fleet over 1,000 stations with 20 beats each, as a
//                                  process from start to end, RUNS times (default 5); each run's
//                                  output counted (1,000 stations)
// Each works in a schema of its own, made afresh and dropped at the end.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Central.h"
#include "Heartbeat.h"
#include "RawSql.h"
#include "Targets.h"

using namespace kiv;
using namespace kiv::results;
using namespace std::chrono_literals;

namespace {

std::string Schema() {
  return "fleet_bench_" + std::to_string(::getpid());
}

std::string Fresh(const std::string& uri) {
  test::RawSql(uri,
               {"DROP SCHEMA IF EXISTS " + Schema() + " CASCADE", "CREATE SCHEMA " + Schema()});
  return test::InSchema(uri, Schema());
}

void Drop(const std::string& uri) {
  test::RawSql(uri, {"DROP SCHEMA IF EXISTS " + Schema() + " CASCADE"});
}

int Beat(bench::TTargets& targets, const std::string& uri, int beats) {
  const std::string location = Fresh(uri);
  TCentral::Open(location);
  std::string said;
  {
    THeartbeatThread thread(
        location,
        [] {
          return THeartbeat{.Station = "line3-a",
                            .Host = HostName(),
                            .ProgramVersion = ThisProgramVersion(),
                            .Bundle = "kp-line3",
                            .BundleVersion = 7,
                            .Group = "line-3",
                            .Plugged = 4,
                            .Busy = 2,
                            .Backlog = 0,
                            .LastRunId = "0b0e5d3c-0000-4000-8000-000000000001",
                            .LastVerdict = "passed",
                            .LastRunMs = 1765843200000,
                            .StartedMs = 1765843100000};
        },
        [&](const std::string& line) { said += line + "\n"; }, 10ms);
    while (thread.Cost().Beats < beats && thread.Cost().Failures == 0)
      std::this_thread::sleep_for(20ms);
    thread.Stop();
    const auto cost = thread.Cost();
    const auto rows = test::RawSql(location, {"SELECT count(*) FROM kiv_heartbeats"});
    std::printf("beats written %lld, counted in the table %s, failures %lld\n",
                static_cast<long long>(cost.Beats), rows.at(0).c_str(),
                static_cast<long long>(cost.Failures));
    if (cost.Failures || rows.at(0) != std::to_string(cost.Beats) || cost.Beats < beats) {
      targets.Broken("the beats written are not the rows counted: " + said);
      Drop(uri);
      return targets.ExitStatus();
    }
    const double mean = double(cost.TotalCpuNs) / double(cost.Beats - 1) / 1e6;
    std::printf("CPU per beat: first (opens the connection) %.3f ms, mean %.3f ms, worst %.3f ms\n",
                double(cost.FirstCpuNs) / 1e6, mean, double(cost.WorstCpuNs) / 1e6);
    targets.AtMost("CPU of the worst beat after the first", double(cost.WorstCpuNs) / 1e6, 1.0,
                   "ms");
  }
  Drop(uri);
  return targets.ExitStatus();
}

int List(bench::TTargets& targets, const std::string& uri, int runs) {
  constexpr int Stations = 1000, BeatsEach = 20;
  const std::string location = Fresh(uri);
  TCentral::Open(location);
  test::RawSql(
      location,
      {"INSERT INTO kiv_heartbeats (station, at_ms, host, version, bundle, bundle_version, "
       "grp, plugged, busy, backlog, last_run, last_verdict, last_run_ms, started_ms) "
       "SELECT 'station-' || lpad(s::text, 4, '0'), "
       "floor(extract(epoch FROM clock_timestamp()) * 1000)::bigint - b * 10000 - s * 7, "
       "'pc-' || s, '1.4.0', 'kp-line3', 7, 'line-' || (s % 20), 4, s % 3, 0, "
       "'run-' || s || '-' || b, 'passed', 1765843200000, 1765843100000 "
       "FROM generate_series(1, " +
           std::to_string(Stations) + ") s, generate_series(0, " + std::to_string(BeatsEach - 1) +
           ") b",
       "ANALYZE kiv_heartbeats"});
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const std::string command =
        std::string(KIV_PROG) + " fleet --format json --db '" + location + "' 2>&1";
    const auto start = std::chrono::steady_clock::now();
    FILE* out = ::popen(command.c_str(), "r");
    int lines = 0, alive = 0;
    char buffer[4096];
    std::string all;
    while (std::fgets(buffer, sizeof buffer, out)) {
      const std::string line = buffer;
      if (line.find("\"station\":\"station-") != std::string::npos) ++lines;
      if (line.find("\"state\":\"alive\"") != std::string::npos) ++alive;
      if (all.size() < 2000) all += line;
    }
    const int status = ::pclose(out);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (status != 0 || lines != Stations) {
      targets.Broken("kivprog fleet listed " + std::to_string(lines) + " stations of " +
                     std::to_string(Stations) + ": " + all);
      Drop(uri);
      return targets.ExitStatus();
    }
    if (i == 0)
      std::printf("listed %d stations (%d alive) from %d beats\n", lines, alive,
                  Stations * BeatsEach);
  }
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  std::printf("kivprog fleet, %d runs: min %.1f ms, median %.1f ms, max %.1f ms\n", runs,
              sorted.front(), sorted[sorted.size() / 2], sorted.back());
  targets.AtMost("kivprog fleet over 1,000 stations, median", sorted[sorted.size() / 2], 100, "ms");
  Drop(uri);
  return targets.ExitStatus();
}

}  // namespace

int main(int argc, char** argv) {
  bench::TTargets targets(argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: fleet_bench beat|list URI [N] [--informational]\n");
    return 64;
  }
  const std::string mode = argv[1], uri = argv[2];
  const int n = argc > 3 ? std::max(2, std::atoi(argv[3])) : 0;
  try {
    if (mode == "beat") return Beat(targets, uri, n ? n : 200);
    if (mode == "list") return List(targets, uri, n ? n : 5);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fleet_bench: %s\n", e.what());
    return 2;
  }
  std::fprintf(stderr, "usage: fleet_bench beat|list URI [N] [--informational]\n");
  return 64;
}
