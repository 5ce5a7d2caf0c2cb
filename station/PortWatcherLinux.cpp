// Linux: the watched folder through inotify. udev names every USB serial device in
// /dev/serial/by-id with its serial number and creates or removes that link as the device comes
// and goes, so a folder watch sees plugging with no extra library and no polling. (The kernel's
// device events through libudev would tell the same one step earlier, but need the device's
// properties looked up to find the by-id name, and a library more.)

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "PortWatcher.h"

namespace kiv::station {

namespace {

namespace fs = std::filesystem;

// The system's reason for the last failed call, in words.
std::string Reason(int err) {
  return std::generic_category().message(err);
}

class TInotifyPortWatcher final : public TPortWatcher {
 public:
  TInotifyPortWatcher(TWatchPlace place, TWarn warn)
      : Place(std::move(place)), Warn(std::move(warn)) {}
  ~TInotifyPortWatcher() override { Stop(); }

  void Start(TNotify notify) override {
    Stop();
    Notify = std::move(notify);
    SaidMissing = false;
    Failure.clear();
    // Without an inotify instance (the user's limit of instances, of open files) or the event
    // that ends the thread, the folder is polled: slower to notice, but never deaf.
    const char* refused = nullptr;
    Inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (Inotify < 0) {
      refused = "inotify";
    } else if ((StopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) < 0) {
      refused = "eventfd";
    }
    if (refused) {
      const int err = errno;
      CloseAll();
      Say("cannot watch " + Place.Dir + " for changes (" + refused + ": " + Reason(err) +
          "); listing it every " + std::to_string(PollPeriod.count()) + " ms instead");
      Fallback = std::make_unique<TPollingPortWatcher>(Place, PollPeriod, Warn);
      Fallback->Start(std::move(Notify));
      return;
    }
    Thread = std::thread([this] { Loop(); });
  }

  void Stop() override {
    if (Fallback) Fallback->Stop();
    Fallback.reset();
    if (Thread.joinable()) {
      const std::uint64_t one = 1;
      while (write(StopFd, &one, sizeof one) < 0 && errno == EINTR) {
      }
      Thread.join();
    }
    CloseAll();
  }

 private:
  void CloseAll() {
    if (Inotify >= 0) close(Inotify);
    if (StopFd >= 0) close(StopFd);
    Inotify = StopFd = -1;
  }

  void Say(const std::string& text) {
    if (Warn) Warn(text);
  }

  // The watched folder, or while it does not exist the nearest folder above it.
  fs::path NearestFolder() const {
    fs::path target = Place.Dir;
    std::error_code ec;
    while (!fs::is_directory(target, ec) && target.has_parent_path() &&
           target.parent_path() != target)
      target = target.parent_path();
    return target;
  }

  // Watches the folder, or while it does not exist the nearest folder above it, so that its
  // creation (udev makes /dev/serial/by-id with the first USB serial device) is seen too. When
  // the system refuses the watch, Wd stays -1 and the loop looks again every poll period.
  void Arm() {
    for (;;) {
      const fs::path target = NearestFolder();
      if (target != fs::path(Place.Dir) && !SaidMissing) {
        SaidMissing = true;
        Say(MissingFolderText(Place.Dir));
      }
      if (target == Watched && Wd >= 0) return;
      if (Wd >= 0) inotify_rm_watch(Inotify, Wd);
      constexpr std::uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
      Wd = inotify_add_watch(Inotify, target.c_str(), mask);
      Watched = target;
      if (Wd >= 0) {
        Failure.clear();
        // A folder made below it between the look and the watch sent this watch no event.
        if (target != fs::path(Place.Dir) && NearestFolder() != target) continue;
        return;
      }
      // A folder that went between the look and the watch is looked for again without a word.
      const int err = errno;
      if (err == ENOENT || err == ENOTDIR) return;
      const std::string text = "cannot watch " + target.string() + " for changes (" + Reason(err) +
                               "); listing " + Place.Dir + " every " +
                               std::to_string(PollPeriod.count()) + " ms until it can";
      if (text != Failure) Say(text);
      Failure = text;
      return;
    }
  }

  // Reads every event waiting; returns whether the watch itself went away.
  bool Drain() {
    alignas(inotify_event) char buf[4096];
    bool lost = false;
    for (;;) {
      const ssize_t n = read(Inotify, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
        if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW)) lost = true;
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return lost;
  }

  void Loop() {
    std::set<std::string> known;
    Arm();
    // The folder is listed after the watch is in place, so nothing plugged in between is missed.
    ReportChanges(known, ListWatched(Place).value_or(std::set<std::string>{}), Notify);
    for (;;) {
      pollfd fds[2] = {{Inotify, POLLIN, 0}, {StopFd, POLLIN, 0}};
      const int r = poll(fds, 2, Wd < 0 ? static_cast<int>(PollPeriod.count()) : -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        Say("stopped watching " + Place.Dir + " (poll: " + Reason(errno) + ")");
        break;
      }
      if (fds[1].revents) break;
      if (r > 0 && Drain()) Wd = -1;
      Arm();
      // One listing per batch of events (or per look while unwatched): whatever happened, the
      // folder now says what is there.
      ReportChanges(known, ListWatched(Place).value_or(std::set<std::string>{}), Notify);
    }
    if (Wd >= 0) inotify_rm_watch(Inotify, Wd);
    Wd = -1;
    Watched.clear();
  }

  TWatchPlace Place;
  TWarn Warn;
  TNotify Notify;
  int Inotify = -1;
  int StopFd = -1;
  int Wd = -1;
  fs::path Watched;
  bool SaidMissing = false;
  std::string Failure;  // the last refusal said, so it is said once
  std::unique_ptr<TPollingPortWatcher> Fallback;
  std::thread Thread;
};

}  // namespace

std::string DefaultWatch() {
  return "/dev/serial/by-id";
}

std::unique_ptr<TPortWatcher> MakeSystemPortWatcher(const TWatchPlace& place, TWarn warn) {
  // The system's port list has no folder to watch; it is listed four times a second.
  if (place.Dir.empty()) return std::make_unique<TPollingPortWatcher>(place, PollPeriod);
  return std::make_unique<TInotifyPortWatcher>(place, std::move(warn));
}

}  // namespace kiv::station
