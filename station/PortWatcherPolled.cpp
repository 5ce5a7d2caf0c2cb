// Windows and the systems without inotify: the port list four times a second. Device-change
// notifications need a window to receive them; the command line has none, and a 250 ms list of
// the ports is cheap.

#include "PortWatcher.h"

namespace kiv::station {

std::string DefaultWatch() {
  return "";
}

std::unique_ptr<TPortWatcher> MakeSystemPortWatcher(const TWatchPlace& place) {
  return std::make_unique<TPollingPortWatcher>(place, std::chrono::milliseconds(250));
}

}  // namespace kiv::station
