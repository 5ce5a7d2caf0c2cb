// Builds without an HTTP server library (the Windows cross-build: Debian's cross toolchain has
// none) serve no metrics, and say so when asked to.
#include "MetricsServer.h"

namespace kiv::station {

struct TMetricsServer::TImpl {};

TMetricsServer::TMetricsServer(const TMetricsAddress& address, TPage) : Where(address) {
  throw EMetricsServer("this build of kivprog serves no metrics");
}

TMetricsServer::~TMetricsServer() = default;

}  // namespace kiv::station
