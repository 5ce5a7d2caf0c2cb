// Records runs into the database given, one after another, and prints each id once it is
// committed; the kill test ends it with SIGKILL at random moments.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Recorder.h"
#include "SampleOutcomes.h"

// With a count: that many runs, as a program records them (the store's default options), then
// the end; status 2 and the line on standard error when one could not be kept.
int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 64;
  const long long count = argc == 3 ? std::atoll(argv[2]) : -1;
  kiv::results::TRecorder recorder(argv[1], count < 0
                                                ? kiv::results::TStoreOptions{.BusyTimeoutMs = 2000}
                                                : kiv::results::TStoreOptions{});
  for (std::int64_t n = 0; count < 0 || n < count; ++n) {
    const auto outcome =
        kiv::test::SampleTest("KILL-" + std::to_string(n % 7), 1765843200000 + n, "", int(n % 9));
    if (auto failure = recorder.Record(outcome)) {
      std::fprintf(stderr, "%s\n", failure->c_str());
      return 2;
    }
    std::printf("%lld\n", static_cast<long long>(recorder.LastId()));
    std::fflush(stdout);
  }
  return 0;
}
