#pragma once
// What every benchmark judges its figures by: each figure against its target, a line that says
// whether it was met, and the exit status at the end. A missed target ends the benchmark with 1,
// so a figure that slipped cannot pass unseen; `--informational` (for a machine busy with other
// work) still prints every verdict but ends with 0.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace kiv::bench {

// The p-th percentile (0 < p <= 100) of sorted figures: the smallest that at least p % of them
// do not exceed.
inline double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  std::size_t rank = static_cast<std::size_t>(std::ceil(p / 100 * double(sorted.size())));
  return sorted[std::min(sorted.size(), std::max<std::size_t>(rank, 1)) - 1];
}

// The recording targets of one run's commit: 2 % of the shortest run (an up-to-date update's
// 340 ms of waits) at worst; the median and the 99th percentile well under it.
inline constexpr double CommitMedianMs = 1, CommitP99Ms = 3, CommitWorstMs = 6.8;
// Runs are committed as a station's eight lanes end them: eight at once, then a pause far
// shorter than any run (its waits alone are 340 ms at least).
inline constexpr int CommitBurst = 8;
inline constexpr int CommitPauseMs = 50;

class TTargets {
 public:
  // Takes `--informational` out of the arguments, wherever it stands.
  TTargets(int& argc, char** argv) {
    int kept = 0;
    for (int i = 0; i < argc; ++i) {
      if (i > 0 && std::strcmp(argv[i], "--informational") == 0)
        Informational = true;
      else
        argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
  }

  // The figure must be at most (or at least) the target; prints the verdict on its own line.
  bool AtMost(const std::string& what, double figure, double target, const char* unit) {
    return Judge(what, figure, target, unit, figure <= target, "at most");
  }
  bool AtLeast(const std::string& what, double figure, double target, const char* unit) {
    return Judge(what, figure, target, unit, figure >= target, "at least");
  }
  // What was read back does not match what was made: the figure stands on nothing. Always fails,
  // informational or not.
  void Broken(const std::string& what) {
    std::printf("  BROKEN  %s\n", what.c_str());
    ++BrokenCount;
  }

  // 0 when every target was met; 1 when one was missed (0 when informational); 2 when a figure
  // stood on something other than what was asked.
  int ExitStatus() const {
    if (BrokenCount) {
      std::printf("%d figures stand on something other than what was asked\n", BrokenCount);
      return 2;
    }
    if (Missed.empty()) {
      std::printf("every target met\n");
      return 0;
    }
    std::printf("%zu targets missed%s\n", Missed.size(),
                Informational ? " (informational: exit status 0)" : "");
    return Informational ? 0 : 1;
  }

  bool Informational = false;

 private:
  bool Judge(const std::string& what, double figure, double target, const char* unit, bool met,
             const char* how) {
    const std::string u = *unit ? std::string(" ") + unit : "";
    std::printf("  %-6s  %s: %.4g%s, target %s %.4g%s\n", met ? "met" : "MISSED", what.c_str(),
                figure, u.c_str(), how, target, u.c_str());
    if (!met) Missed.push_back(what);
    return met;
  }

  std::vector<std::string> Missed;
  int BrokenCount = 0;
};

}  // namespace kiv::bench
