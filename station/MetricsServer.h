#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "Metrics.h"

namespace kiv::station {

// Why the metrics cannot be served, in words.
class EMetricsServer : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Serves one page, GET /metrics, over HTTP on one address only, on a thread of its own. Every
// request is bounded: its size, its time (a client that sends nothing is dropped after a few
// seconds) and how many are served at once, so a scraper that misbehaves never holds the station
// up. One file per platform; a build without an HTTP server refuses to start one.
class TMetricsServer {
 public:
  using TPage = std::function<std::string()>;  // the page's text, asked on each request

  // Throws EMetricsServer when the address cannot be listened on.
  TMetricsServer(const TMetricsAddress& address, TPage page);
  ~TMetricsServer();
  TMetricsServer(const TMetricsServer&) = delete;
  TMetricsServer& operator=(const TMetricsServer&) = delete;

  // Where it listens: the address given, its port filled in when any free one was asked for.
  const TMetricsAddress& Address() const { return Where; }

  struct TImpl;

 private:
  TMetricsAddress Where;
  std::unique_ptr<TImpl> Impl;
};

// A socket listening on the address (its port filled in when any free one was asked for), for an
// HTTP server to take; throws EMetricsServer with the system's reason. POSIX only.
int ListenSocket(TMetricsAddress& where);

}  // namespace kiv::station
