#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "Lane.h"

namespace kiv::station {

// How many runs wait in a spool for the store of results; nullopt while there is no spool. Asked
// each time the metrics are read, on the reader's thread: it must answer at once.
using TBacklogSource = std::function<std::optional<std::int64_t>()>;

// What a station has done and is doing, as a monitoring system scrapes it: the runs by job and
// verdict, how long they took, the lanes busy now, the programmers plugged in now and, once a
// spool gives it, the backlog of runs not yet in the store. One per process, an observer of every
// lane event (the console's news, the same moment the console prints it); read from any thread.
class TMetrics {
 public:
  // The upper bounds of the duration histogram's buckets, in seconds: a test takes about 7 s, an
  // update 2 to 10 s, a run that finds no programmer about 1 s.
  static constexpr std::array<double, 9> DurationBuckets = {0.5, 1, 2, 5, 10, 15, 20, 30, 60};

  TMetrics();

  // From a lane or the station: Started and Finished make its port's lane busy and free again,
  // Plugged and Unplugged count the programmers plugged in. A job's Finished counts each of its
  // runs by job and verdict, its duration into the histogram, in the same step that frees its
  // lane, so no scrape sees a lane freed and its run not yet counted.
  void LaneEvent(const TLaneEvent& event);
  void SetBacklogSource(TBacklogSource source);
  // The bundle the station runs now (empty name: none), shown as kivprog_bundle_info.
  void SetBundle(std::string name, std::int64_t version);

  // What the station is and does now, as its heartbeat tells it.
  struct TNow {
    int Plugged = 0, Busy = 0;
    std::optional<std::int64_t> Backlog;
    std::string LastRunId, LastVerdict;  // the last run that ended; empty before the first
    std::optional<std::int64_t> LastRunMs;
    std::string Bundle;
    std::int64_t BundleVersion = 0;
  };
  TNow Now() const;

  // The Prometheus text format (version 0.0.4): HELP and TYPE before each family, every job and
  // verdict present from the start (at 0), so a rate over them is defined from the first scrape.
  std::string Text() const;

 private:
  struct THistogram {
    std::array<std::int64_t, DurationBuckets.size()> Buckets{};  // each bucket's own count
    std::int64_t Count = 0;
    double Sum = 0;
  };
  void Count(TJob job, TVerdict verdict, std::int64_t durationMs);  // under Lock

  mutable std::mutex Lock;
  std::map<std::pair<std::string, std::string>, std::int64_t> Runs;  // by job, verdict
  std::map<std::string, THistogram> Durations;                       // by job
  std::set<std::string> Busy, Plugged;                               // ports
  TBacklogSource Backlog;
  std::string LastRunId, LastVerdict, Bundle;
  std::optional<std::int64_t> LastRunMs;
  std::int64_t BundleVersion = 0;
};

// Where the metrics are served: a host (a name, an IPv4 address or a bracketed IPv6 one) and a
// port.
struct TMetricsAddress {
  std::string Host;
  int Port = 0;              // 0: any free port, which the server then names
  std::string Text() const;  // "127.0.0.1:9464", "[::1]:9464"
};
// "HOST:PORT", or "PORT" and ":PORT" for the loopback address, since metrics are for this machine
// unless an address is asked for. nullopt: not such an address.
std::optional<TMetricsAddress> ParseMetricsAddress(const std::string& text);

}  // namespace kiv::station
