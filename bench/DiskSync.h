#pragma once
// The disk's own time to make a commit's worth of pages durable, measured beside a store's
// commits: pages written over a file that has its size already, then fdatasync, in the commits'
// rhythm (a burst of eight, then a pause). A commit that is on the disk when it returns waits at
// least this long, so a figure of the commits can be read against the disk it ran on: a disk busy
// with other programs' writes stalls every synced write alike.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Targets.h"

namespace kiv::bench {

// About as many pages as a run's commit writes into the log, its indexes' pages included.
inline constexpr int DiskSyncPages = 16;

struct TDiskSync {
  double Median = 0, P99 = 0, Worst = 0;
  int Pages = 0, Times = 0;
};

inline TDiskSync DiskSync(const std::filesystem::path& folder, int times, int pages) {
  const std::filesystem::path file = folder / ("disk-sync-" + std::to_string(::getpid()) + ".bin");
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot make " + file.string());
  constexpr int Page = 4096, Span = 256;  // written over in turn, as a log is from its start
  const std::vector<char> page(Page, 'k');
  std::vector<double> ms;
  bool failed = ::ftruncate(fd, off_t(Page) * Span) != 0 || ::fsync(fd) != 0;
  for (int i = 0; i < times && !failed; ++i) {
    const auto start = std::chrono::steady_clock::now();
    for (int p = 0; p < pages && !failed; ++p)
      failed = ::pwrite(fd, page.data(), Page, off_t(Page) * ((i * pages + p) % Span)) != Page;
    failed = failed || ::fdatasync(fd) != 0;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (i % CommitBurst == 0) std::this_thread::sleep_for(std::chrono::milliseconds(CommitPauseMs));
  }
  ::close(fd);
  std::filesystem::remove(file);
  if (failed) throw std::runtime_error("cannot write and sync " + file.string());
  std::sort(ms.begin(), ms.end());
  return {Percentile(ms, 50), Percentile(ms, 99), ms.back(), pages, times};
}

// One line for the figures' output.
inline void PrintDiskSync(const TDiskSync& d) {
  std::printf(
      "the disk alone, %d pages written and synced, %d times in the same rhythm: median %.2f ms, "
      "99th %.2f ms, worst %.2f ms\n",
      d.Pages, d.Times, d.Median, d.P99, d.Worst);
}

}  // namespace kiv::bench
