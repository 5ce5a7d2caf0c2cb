#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kiv::station {

// Tells which serial ports come and go. Start reports every port present at that moment as
// appeared, then each change as it happens, from a thread of the watcher's own, until Stop.
class TPortWatcher {
 public:
  using TNotify = std::function<void(const std::string& port, bool present)>;
  virtual ~TPortWatcher() = default;
  virtual void Start(TNotify notify) = 0;
  // Returns once the watcher's thread has ended; nothing is reported after that.
  virtual void Stop() = 0;
  // A run uses the port from now on (busy) or no longer: a watcher that has to use a port to see
  // it (a serial server's) leaves it alone meanwhile. Called from any thread.
  virtual void SetBusy(const std::string& port, bool busy) {
    (void)port;
    (void)busy;
  }
  // Why a port that the watcher has to ask for (a serial server's) is away, in words, told as it
  // goes, and "" once it answers again; from the watcher's thread. Set before Start.
  using TAway = std::function<void(const std::string& port, const std::string& why)>;
  virtual void SetAway(TAway away) { (void)away; }
};

// What to watch: the entries of a folder whose names match a pattern (* and ? as wildcards), or
// with an empty folder the ports the system lists. "DIR" watches every entry of DIR, "DIR/PAT"
// the entries of DIR that match PAT. Hidden entries (a leading dot) count only for a pattern that
// starts with a dot. A relative folder is made absolute against the working folder when parsed:
// the watcher climbs to the folders above it while it does not exist, and "w" has none to climb
// to. A bare pattern ("COM*") keeps the empty folder: the system's ports whose names match.
struct TWatchPlace {
  std::string Dir;
  std::string Pattern = "*";
  // Which ports are programmers (TakesPort): the system's list gives only the USB serial adapters
  // unless patterns say otherwise; a folder's entries are taken as the folder and its pattern
  // choose them, and patterns here narrow them further.
  std::vector<std::string> Match = {};
};
// An empty text means the platform's default place (DefaultWatch).
TWatchPlace ParseWatch(const std::string& text);
// The same with the default given: an empty text means `fallback`, and an empty fallback the
// system's port list.
TWatchPlace ParseWatch(const std::string& text, const std::string& fallback);
bool MatchPattern(const std::string& pattern, const std::string& name);

// The ports that a watched place shows right now, full names, sorted: the folder's matching entries
// or the system's port list. nullopt when they cannot be read (the folder does not exist yet).
std::optional<std::set<std::string>> ListWatched(const TWatchPlace& place);

// Where the station looks for programmers when told nothing: udev names every USB serial device in
// /dev/serial/by-id after its maker, product and serial number; elsewhere the system's port list.
std::string DefaultWatch();

// How a watcher says, in words, that it cannot watch as it should: a folder that does not exist
// yet, a system that will not watch it (and the polling that stands in). Called on the watcher's
// thread or in Start; each trouble once, not on every look.
using TWarn = std::function<void(const std::string& text)>;

// How often a watcher that polls looks again.
inline constexpr std::chrono::milliseconds PollPeriod{250};

// The watchers' warning that the watched folder is not there: its creation is awaited.
std::string MissingFolderText(const std::string& dir);

// The platform's watcher: event-driven on Linux (inotify), a poll of the port list elsewhere.
// Where the system refuses the events, it polls the folder instead and says so through warn.
std::unique_ptr<TPortWatcher> MakeSystemPortWatcher(const TWatchPlace& place, TWarn warn = {});

// Lists the watched ports every period and reports the differences. The Windows watcher, and a
// fallback anywhere. Warns once per Start when the watched folder does not exist.
class TPollingPortWatcher final : public TPortWatcher {
 public:
  TPollingPortWatcher(TWatchPlace place, std::chrono::milliseconds period, TWarn warn = {});
  ~TPollingPortWatcher() override;
  void Start(TNotify notify) override;
  void Stop() override;

 private:
  void Loop();

  TWatchPlace Place;
  std::chrono::milliseconds Period;
  TWarn Warn;
  TNotify Notify;
  std::mutex Mutex;
  std::condition_variable Wake;
  bool Stopping = false;
  std::thread Thread;
};

// Reports the difference between the ports known before and the ports seen now, and makes the
// new set the known one: gone ones first, then the new ones in order.
void ReportChanges(std::set<std::string>& known, const std::set<std::string>& now,
                   const TPortWatcher::TNotify& notify);

}  // namespace kiv::station
