// Builds without an HTTP server library (the Windows cross-build) serve no panel, and say so when
// asked to.
#include "PanelServer.h"

namespace kiv::station {

struct TPanelServer::TImpl {};

TPanelServer::TPanelServer(TPanelFeed&, TSetup setup) : Where(setup.Address) {
  throw EMetricsServer("this build of kivprog serves no panel");
}

TPanelServer::~TPanelServer() = default;

std::uint64_t TPanelServer::Refused() const {
  return 0;
}

}  // namespace kiv::station
