#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PortWatcher.h"
#include "Slots.h"

namespace kiv::station {

// A slot whose pattern is a remote port name (rfc2217://HOST:PORT, without wildcards) is a fixed
// place on a serial server: nothing is plugged there that the system could see, so the station
// asks the server. These are the slots of that kind, in their order.
std::vector<TSlotRule> RemoteSlots(const std::vector<TSlotRule>& rules);

// Whether the serial server behind a remote port takes a connection and answers for the port
// (the com port negotiation and the rate it set): "" when it does, else why not in words
// ("remote port HOST:PORT cannot be reached (Error: 111)"). Bounded by the line's connection time.
std::string ProbeRemotePort(const std::string& port);

// How often a remote slot's server is asked while no run uses it.
inline constexpr std::chrono::milliseconds RemoteProbePeriod{2000};

// The ports of an inner watcher and, beside them, the remote slots: a server that answers counts
// as a programmer plugged in, one that stops answering as one pulled out, and each time a slot
// goes away its cause is said through warn ("Bench A: remote port 10.0.0.5:4001 cannot be
// reached (Error: 111)"). The questions are asked on the watcher's own thread, one slot after the
// other, every period; a port that a run uses is left alone (SetBusy) as its line holds the
// server's port, and a question would take the run's place or be refused.
class TRemoteSlotWatcher final : public TPortWatcher {
 public:
  using TProbe = std::function<std::string(const std::string& port)>;

  TRemoteSlotWatcher(std::unique_ptr<TPortWatcher> inner, std::vector<TSlotRule> slots, TWarn warn,
                     TProbe probe = ProbeRemotePort,
                     std::chrono::milliseconds period = RemoteProbePeriod);
  ~TRemoteSlotWatcher() override;
  void Start(TNotify notify) override;
  void Stop() override;
  void SetBusy(const std::string& port, bool busy) override;
  void SetAway(TAway away) override { Away = std::move(away); }

 private:
  void Loop();

  std::unique_ptr<TPortWatcher> Inner;
  std::vector<TSlotRule> Slots;
  TWarn Warn;
  TProbe Probe;
  std::chrono::milliseconds Period;
  TNotify Notify;
  TAway Away;
  std::mutex Mutex;
  std::condition_variable Wake;
  bool Stopping = false;
  std::set<std::string> Busy;  // guarded by Mutex
  std::thread Thread;
};

// The watcher a station watches its slots with: inner alone, or, where some of the slots are on
// a serial server, a TRemoteSlotWatcher around it that asks for those.
std::unique_ptr<TPortWatcher> WithRemoteSlots(std::unique_ptr<TPortWatcher> inner,
                                              const std::vector<TSlotRule>& slots, TWarn warn);

}  // namespace kiv::station
