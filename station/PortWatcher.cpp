#include "PortWatcher.h"

#include <filesystem>

#include "PortChoice.h"
#include "PortList.h"

namespace kiv::station {

namespace fs = std::filesystem;

namespace {

// The folder as the watcher needs it: absolute, without a trailing separator. Empty stays empty
// (the system's port list).
std::string AbsoluteFolder(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  fs::path full = fs::absolute(dir, ec);
  if (ec) return dir.string();
  full = full.lexically_normal();
  if (!full.has_filename() && full.has_relative_path()) full = full.parent_path();
  return full.string();
}

}  // namespace

TWatchPlace ParseWatch(const std::string& text) {
  return ParseWatch(text, DefaultWatch());
}

TWatchPlace ParseWatch(const std::string& text, const std::string& fallback) {
  if (text.empty()) return fallback.empty() ? TWatchPlace{} : ParseWatch(fallback, {});
  const fs::path p(text);
  const std::string last = p.filename().string();
  std::error_code ec;
  if (fs::is_directory(p, ec) || last.find_first_of("*?") == std::string::npos)
    return {AbsoluteFolder(p), "*"};
  return {AbsoluteFolder(p.parent_path()), last};
}

std::string MissingFolderText(const std::string& dir) {
  return "the folder " + dir + " does not exist yet; waiting for it to be created";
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

TPollingPortWatcher::TPollingPortWatcher(TWatchPlace place, std::chrono::milliseconds period,
                                         TWarn warn)
    : Place(std::move(place)), Period(period), Warn(std::move(warn)) {}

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
  bool saidMissing = false;
  std::unique_lock<std::mutex> lock(Mutex);
  while (!Stopping) {
    lock.unlock();
    const auto listed = ListWatched(Place);
    std::error_code ec;
    if (!listed && !saidMissing && !Place.Dir.empty() && !fs::exists(Place.Dir, ec) && !ec) {
      saidMissing = true;
      if (Warn) Warn(MissingFolderText(Place.Dir));
    }
    // A list that cannot be read counts as empty: the ports are gone as far as we can tell.
    ReportChanges(known, listed.value_or(std::set<std::string>{}), Notify);
    lock.lock();
    Wake.wait_for(lock, Period, [this] { return Stopping; });
  }
}

}  // namespace kiv::station
