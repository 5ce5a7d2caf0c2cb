// A rollout to many stations on one PostgreSQL server, on real time:
//   rollout_bench URI [STATIONS] [PGDATA]
// STATIONS (default 20) kivprog stations of one group, each with its own settings folder and a
// kivprog-sim stand-in plugged in and out. A canary takes a bundle alone, then it is promoted and
// timed from its release to each station's audited apply (min, median, 95th percentile, max;
// every station within 60 s). A forged, an older and a wrongly signed bundle are refused by every
// station. Then a rollout during which a quarter of the stations are killed with SIGKILL and
// started again and, with PGDATA (the private server's data folder), the server is stopped and
// started: every station ends on the newest. Every run recorded ran under a bundle published
// with that hash. Works in a schema of its own, dropped at the end.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "FleetRig.h"
#include "RawSql.h"
#include "Store.h"
#include "Targets.h"

using namespace kiv;
using namespace kiv::results;
using namespace std::chrono_literals;

namespace {

std::int64_t AppliedAt(const std::string& location, const std::string& station,
                       std::int64_t version) {
  for (const auto& r : TCentral::Open(location)->Audit({.Station = station, .Kind = "applied"}))
    if (r.Version == version) return r.AtMs;
  return -1;
}

// The private server (scripts/postgres-test-server.sh) stopped, or started again as that script
// starts it: its socket in the folder above its data.
void Server(const std::string& data, bool start) {
  const std::string folder = std::filesystem::path(data).parent_path().string();
  const std::string how =
      start ? "-l '" + folder + "/server.log' -t 30 -o \"-k " + folder +
                  " -c listen_addresses= -c fsync=off -c unix_socket_permissions=0777\" start"
            : "-m fast stop";
  const std::string cmd =
      "pg=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1); "
      "if [ \"$(id -u)\" = 0 ]; then run=\"runuser -u $(stat -c %U '" +
      data +
      "') --\"; fi; "
      "$run $pg/pg_ctl -D '" +
      data + "' -w " + how + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0)
    std::fprintf(stderr, "rollout_bench: the server could not be %s\n",
                 start ? "started" : "stopped");
}

}  // namespace

int main(int argc, char** argv) {
  bench::TTargets targets(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: rollout_bench URI [STATIONS] [PGDATA] [--informational]\n");
    return 64;
  }
  const std::string uri = argv[1];
  const int n = argc > 2 ? std::max(2, std::atoi(argv[2])) : 20;
  const std::string data = argc > 3 ? argv[3] : "";
  const std::string schema = "rollout_bench_" + std::to_string(::getpid());
  test::RawSql(uri, {"DROP SCHEMA IF EXISTS " + schema + " CASCADE", "CREATE SCHEMA " + schema});
  const std::string location = test::InSchema(uri, schema);
  int status = 0;
  try {
    TStore::Open(location);
    TCentral::Open(location);
    test::TFleetRig rig(location, KIV_PROG, KIV_SIM, n);
    rig.StartAll();
    std::printf("%d stations started\n", n);
    const std::string v1 = rig.BundleFile(10, &rig.Key), v2 = rig.BundleFile(20, &rig.Key),
                      v5 = rig.BundleFile(50, &rig.Key);
    rig.Publish(v1);
    if (!rig.AllAudited("applied", 10, 60s)) targets.Broken("the first bundle reached not all");

    // The canary, then the group, timed.
    rig.Publish(v2, "st-0");
    for (int i = 0; i < 200 && rig.Audited("applied", 20).empty(); ++i)
      std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(3s);
    const auto canary = rig.Audited("applied", 20);
    std::printf("canary: %zu station(s) applied version 20 before the promotion (%s)\n",
                canary.size(), canary.empty() ? "none" : canary[0].c_str());
    if (canary != std::vector<std::string>{"st-0"})
      targets.Broken("the canary's bundle went elsewhere, or not to it");
    const TRelease promoted = TCentral::Open(location)->Promote(rig.Group, 20);
    const bool everyone = rig.AllAudited("applied", 20, 70s);
    std::vector<double> seconds;
    for (int i = 1; i < n; ++i) {
      const std::int64_t at = AppliedAt(location, "st-" + std::to_string(i), 20);
      if (at >= 0) seconds.push_back(double(at - promoted.AtMs) / 1000);
    }
    std::sort(seconds.begin(), seconds.end());
    if (!everyone || seconds.size() != std::size_t(n - 1)) {
      targets.Broken("only " + std::to_string(seconds.size()) + " of " + std::to_string(n - 1) +
                     " stations applied the promoted bundle");
    } else {
      const auto at = [&](double q) {
        return seconds[std::min(seconds.size() - 1, std::size_t(q * double(seconds.size())))];
      };
      std::printf(
          "apply after the promotion, %zu stations: min %.2f s, median %.2f s, 95th "
          "percentile %.2f s, max %.2f s\n",
          seconds.size(), seconds.front(), at(0.5), at(0.95), seconds.back());
      targets.AtMost("the last station's apply after the promotion", seconds.back(), 60, "s");
    }

    // Refused by every station: an older version, one signed by a key no station trusts, a forged
    // one (its payload changed after signing).
    std::string forged = rig.BundleFile(40, &rig.Key);
    forged.replace(forged.find("\"kp-line\""), 9, "\"kp-fake\"");
    for (const auto& [version, file] :
         {std::pair<std::int64_t, std::string>{15, rig.BundleFile(15, &rig.Key)},
          {30, rig.BundleFile(30, &rig.Other)},
          {40, forged}}) {
      TCentral::Open(location)->Publish(rig.Group, "kp-line", version,
                                        test::TFleetRig::HashOf(file), file);
      if (!rig.AllAudited("refused", version, 30s))
        targets.Broken("version " + std::to_string(version) + " was not refused by all");
      if (!rig.Audited("applied", version).empty())
        targets.Broken("version " + std::to_string(version) + " was applied");
    }
    std::printf("an older, a wrongly signed and a forged bundle refused by all %d stations\n", n);

    // Killed and restarted during the rollout, the server stopped and started.
    const auto start = std::chrono::steady_clock::now();
    rig.Publish(v5);
    for (int i = 0; i < n; i += 4)
      rig.KillHard(i);
    if (!data.empty()) Server(data, false);
    std::this_thread::sleep_for(2s);
    if (!data.empty()) Server(data, true);
    for (int i = 0; i < n; i += 4)
      rig.Start(i);
    const bool newest = rig.AllAudited("applied", 50, 90s);
    std::printf("after SIGKILL of %d stations%s: %zu of %d on the newest within %.1f s\n",
                (n + 3) / 4, data.empty() ? "" : " and a server restart",
                rig.Audited("applied", 50).size(), n,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!newest) targets.Broken("not every station ended on the newest bundle");
    for (int i = 0; i < n; ++i)
      rig.Interrupt(i);

    const std::set<std::string> good = {"10:" + test::TFleetRig::HashOf(v1),
                                        "20:" + test::TFleetRig::HashOf(v2),
                                        "50:" + test::TFleetRig::HashOf(v5)};
    const auto runs = test::RawSql(location, {"SELECT COALESCE(bundle_version::text, '-') || ':' "
                                              "|| COALESCE(bundle_sha256, '') FROM runs"});
    std::size_t under = 0, wrong = 0;
    for (const std::string& run : runs) {
      if (run == "-:") continue;
      ++under;
      if (!good.count(run)) ++wrong;
    }
    std::printf("runs recorded: %zu, under a bundle %zu, under one never applied %zu\n",
                runs.size(), under, wrong);
    if (wrong || under == 0) targets.Broken("runs recorded under bundles not applied");
    if (!TCentral::Open(location)->VerifyAudit().Holds()) targets.Broken("the audit's chain broke");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rollout_bench: %s\n", e.what());
    status = 2;
  }
  try {
    test::RawSql(uri, {"DROP SCHEMA IF EXISTS " + schema + " CASCADE"});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rollout_bench: schema %s left on the server: %s\n", schema.c_str(),
                 e.what());
  }
  return status ? status : targets.ExitStatus();
}
