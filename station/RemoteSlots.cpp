#include "RemoteSlots.h"

#include "Rfc2217Line.h"

namespace kiv::station {

std::vector<TSlotRule> RemoteSlots(const std::vector<TSlotRule>& rules) {
  std::vector<TSlotRule> remote;
  std::string host, port;
  for (const TSlotRule& rule : rules)
    if (rule.Pattern.find_first_of("*?") == std::string::npos &&
        SplitRemotePortName(rule.Pattern, host, port))
      remote.push_back(rule);
  return remote;
}

std::string ProbeRemotePort(const std::string& port) {
  try {
    TRfc2217Line line;
    // The rate a port is left at between runs; the opening leaves RTS and DTR inactive, as
    // every opening does.
    line.Open(port, 115200);
    line.Settle();
    line.Close();
    return {};
  } catch (const EComError& e) {
    return e.what();
  }
}

std::unique_ptr<TPortWatcher> WithRemoteSlots(std::unique_ptr<TPortWatcher> inner,
                                              const std::vector<TSlotRule>& slots, TWarn warn) {
  std::vector<TSlotRule> remote = RemoteSlots(slots);
  if (remote.empty()) return inner;
  return std::make_unique<TRemoteSlotWatcher>(std::move(inner), std::move(remote), std::move(warn));
}

TRemoteSlotWatcher::TRemoteSlotWatcher(std::unique_ptr<TPortWatcher> inner,
                                       std::vector<TSlotRule> slots, TWarn warn, TProbe probe,
                                       std::chrono::milliseconds period)
    : Inner(std::move(inner)),
      Slots(std::move(slots)),
      Warn(std::move(warn)),
      Probe(std::move(probe)),
      Period(period) {}

TRemoteSlotWatcher::~TRemoteSlotWatcher() {
  Stop();
}

void TRemoteSlotWatcher::Start(TNotify notify) {
  Stop();
  Notify = std::move(notify);
  {
    std::lock_guard<std::mutex> lock(Mutex);
    Stopping = false;
  }
  if (Inner) Inner->Start(Notify);
  Thread = std::thread([this] { Loop(); });
}

void TRemoteSlotWatcher::Stop() {
  {
    std::lock_guard<std::mutex> lock(Mutex);
    Stopping = true;
  }
  Wake.notify_all();
  if (Thread.joinable()) Thread.join();
  if (Inner) Inner->Stop();
}

void TRemoteSlotWatcher::SetBusy(const std::string& port, bool busy) {
  if (Inner) Inner->SetBusy(port, busy);
  std::lock_guard<std::mutex> lock(Mutex);
  if (busy)
    Busy.insert(port);
  else
    Busy.erase(port);
}

void TRemoteSlotWatcher::Loop() {
  std::map<std::string, bool> present;  // by port, as last told
  std::unique_lock<std::mutex> lock(Mutex);
  while (!Stopping) {
    for (const TSlotRule& slot : Slots) {
      if (Stopping) break;
      const std::string& port = slot.Pattern;
      if (Busy.count(port)) continue;
      lock.unlock();
      const std::string why = Probe(port);
      lock.lock();
      // A run that began meanwhile holds the port now: what the question found is not news.
      if (Stopping || Busy.count(port)) continue;
      const bool answers = why.empty();
      const auto known = present.find(port);
      if (known != present.end() && known->second == answers) continue;
      present[port] = answers;
      lock.unlock();
      if (!answers && Warn) Warn(slot.Name + ": " + why);
      // The slot's tile says it too, and stops saying it once the server answers again.
      if (Away && (!answers || known != present.end())) Away(port, why);
      // A slot that never answered since the start was never there: nothing to take back.
      if (answers || known != present.end()) Notify(port, answers);
      lock.lock();
    }
    Wake.wait_for(lock, Period, [this] { return Stopping; });
  }
}

}  // namespace kiv::station
