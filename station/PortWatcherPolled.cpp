// Windows and the systems without inotify: the port list four times a second. Device-change
// notifications need a window to receive them; the command line has none, and a 250 ms list of
// the ports is cheap.

#include "PortWatcher.h"

namespace kiv::station {

// Empty: the system's port list (ParseWatch takes an empty default as that, not as a folder).
std::string DefaultWatch() {
  return "";
}

std::unique_ptr<TPortWatcher> MakeSystemPortWatcher(const TWatchPlace& place, TWarn warn) {
  return std::make_unique<TPollingPortWatcher>(place, PollPeriod, std::move(warn));
}

}  // namespace kiv::station
