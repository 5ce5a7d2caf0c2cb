// Records runs into the database given, one after another, and prints each id once it is
// committed; the kill test ends it with SIGKILL at random moments.

#include <cstdio>
#include <string>

#include "Recorder.h"
#include "SampleOutcomes.h"

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  kiv::results::TRecorder recorder(argv[1], {.BusyTimeoutMs = 2000});
  for (std::int64_t n = 0;; ++n) {
    const auto outcome =
        kiv::test::SampleTest("KILL-" + std::to_string(n % 7), 1765843200000 + n, "", int(n % 9));
    if (auto failure = recorder.Record(outcome)) {
      std::fprintf(stderr, "%s\n", failure->c_str());
      return 2;
    }
    std::printf("%lld\n", static_cast<long long>(recorder.LastId()));
    std::fflush(stdout);
  }
}
