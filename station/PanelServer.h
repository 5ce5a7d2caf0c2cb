#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Metrics.h"
#include "MetricsServer.h"
#include "Panel.h"

namespace kiv::station {

// What the operator asks of the station from the panel.
struct TPanelControl {
  enum TAction { Operator, Order, StartWatching, StopWatching, Retest } Action = Operator;
  std::string Value;     // Operator, Order: the new value (may be empty)
  std::size_t Slot = 0;  // Retest: the slot's index
  std::string From;      // the viewer's address, for the log
};
// The action's name as a request gives it ("operator", "order", "start", "stop", "retest").
const char* PanelActionName(TPanelControl::TAction action);
// What a control done is said and audited as, alike from every station: "operator set to 'Ann'",
// "order set to '…'", "watching again", "watching stopped", "retest of PORT" (the port whose
// programmer is tested again). The value and the port are escaped for a terminal.
std::string PanelControlDone(const TPanelControl& control, const std::string& port = {});
// A control request's body, {"action": "...", "value": "...", "slot": N}; nullopt with the reason
// in why when it is not one.
std::optional<TPanelControl> ParsePanelControl(const std::string& body, std::string& why);

// Whether the host is this machine alone (127.0.0.0/8, ::1, localhost).
bool IsLoopbackHost(const std::string& host);

// One HTTP server for the panel: GET / (the page), GET /events (the feed's Server-Sent Events),
// GET /metrics (when a page of metrics is given) and POST /control (with the token). Every
// request is bounded in size, in time and in number; a viewer that does not read holds nothing
// up. Throws EMetricsServer when the address cannot be listened on.
class TPanelServer {
 public:
  struct TSetup {
    TMetricsAddress Address;
    std::string Token;  // empty: no control is accepted
    // Does what was asked, on the server's thread; returns "" when done, else why not. It must
    // answer at once (post to the station, do not wait for it).
    std::function<std::string(const TPanelControl&)> Control;
    std::function<std::string()> Metrics;  // empty: /metrics is not served here
    // Asked once a second; a change goes out as a settings event.
    std::function<std::optional<std::int64_t>()> Backlog;
    // Bounds, smaller in tests.
    unsigned MaxConnections = 1000;
    unsigned HeartbeatSeconds = 10;
  };

  TPanelServer(TPanelFeed& feed, TSetup setup);
  ~TPanelServer();
  TPanelServer(const TPanelServer&) = delete;
  TPanelServer& operator=(const TPanelServer&) = delete;

  const TMetricsAddress& Address() const { return Where; }
  std::uint64_t Refused() const;  // control requests refused for their token

  struct TImpl;

 private:
  TMetricsAddress Where;
  std::unique_ptr<TImpl> Impl;
};

// The panel's page: one document with its style and script inside, nothing fetched but /events
// and /control, its texts' table written in in the language.
const std::string& PanelPage();

}  // namespace kiv::station
