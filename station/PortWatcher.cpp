#include "PortWatcher.h"

#include <filesystem>

#include "PortChoice.h"
#include "PortList.h"

namespace kiv::station {

namespace fs = std::filesystem;

TWatchPlace ParseWatch(const std::string& text) {
  if (text.empty()) return ParseWatch(DefaultWatch());
  const fs::path p(text);
  const std::string last = p.filename().string();
  std::error_code ec;
  if (fs::is_directory(p, ec) || last.find_first_of("*?") == std::string::npos) return {text, "*"};
  return {p.parent_path().string(), last};
}

bool MatchPattern(const std::string& pattern, const std::string& name) {
  // Iterative glob with one back-track point: the last star seen.
  std::size_t p = 0, n = 0, star = std::string::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

std::optional<std::set<std::string>> ListWatched(const TWatchPlace& place) {
  std::set<std::string> ports;
  if (place.Dir.empty()) {
    auto listed = ProgrammerPorts(place.Match);
    if (!listed) return std::nullopt;
    for (const std::string& p : *listed)
      if (MatchPattern(place.Pattern, p)) ports.insert(p);
    return ports;
  }
  std::error_code ec;
  fs::directory_iterator it(place.Dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // udev and kivprog-sim make a link under a hidden temporary name and rename it into place;
    // as in a shell, a pattern takes a leading dot only when it starts with one itself.
    if (name[0] == '.' && place.Pattern[0] != '.') continue;
    if (!MatchPattern(place.Pattern, name)) continue;
    if (!place.Match.empty()) {
      TPortInfo port = DescribePort(it->path().string());
      if (port.ById.empty()) port.ById = name;  // the folder's name for it, as by-id would be
      if (!TakesPort(port, place.Match)) continue;
    }
    ports.insert(it->path().string());
  }
  return ports;
}

void ReportChanges(std::set<std::string>& known, const std::set<std::string>& now,
                   const TPortWatcher::TNotify& notify) {
  for (const std::string& p : known)
    if (!now.count(p)) notify(p, false);
  for (const std::string& p : now)
    if (!known.count(p)) notify(p, true);
  known = now;
}

TPollingPortWatcher::TPollingPortWatcher(TWatchPlace place, std::chrono::milliseconds period)
    : Place(std::move(place)), Period(period) {}

TPollingPortWatcher::~TPollingPortWatcher() {
  Stop();
}

void TPollingPortWatcher::Start(TNotify notify) {
  Stop();
  Notify = std::move(notify);
  Stopping = false;
  Thread = std::thread([this] { Loop(); });
}

void TPollingPortWatcher::Stop() {
  {
    std::lock_guard<std::mutex> lock(Mutex);
    Stopping = true;
  }
  Wake.notify_all();
  if (Thread.joinable()) Thread.join();
}

void TPollingPortWatcher::Loop() {
  std::set<std::string> known;
  std::unique_lock<std::mutex> lock(Mutex);
  while (!Stopping) {
    lock.unlock();
    // A list that cannot be read counts as empty: the ports are gone as far as we can tell.
    ReportChanges(known, ListWatched(Place).value_or(std::set<std::string>{}), Notify);
    lock.lock();
    Wake.wait_for(lock, Period, [this] { return Stopping; });
  }
}

}  // namespace kiv::station
