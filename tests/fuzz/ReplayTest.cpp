// Every seed of the fuzz targets and every input that once found a fault, replayed through the
// targets' own entry functions in the normal build. A broken invariant aborts the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "FuzzTargets.h"

namespace kiv::fuzz {
namespace {

namespace fs = std::filesystem;

struct TTarget {
  const char* Name;  // the folder under fuzz/seeds and fuzz/regressions
  int (*Entry)(const std::uint8_t*, std::size_t);
};

class Replay : public testing::TestWithParam<TTarget> {};

TEST_P(Replay, SeedsAndRegressionsRunClean) {
  const TTarget& t = GetParam();
  std::vector<fs::path> files;
  for (const char* folder : {"seeds", "regressions"}) {
    const fs::path dir = fs::path(KIV_FUZZ_DIR) / folder / t.Name;
    if (!fs::is_directory(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  // A target without seeds means a wrong path, not a clean replay.
  ASSERT_FALSE(files.empty()) << t.Name;
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>()};
    // Named before the call: an invariant that breaks aborts the whole program.
    std::fprintf(stderr, "replaying %s\n", file.string().c_str());
    EXPECT_EQ(t.Entry(bytes.data(), bytes.size()), 0) << file;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fuzz, Replay,
    testing::Values(TTarget{"fuzz_receiver", FuzzReceiver}, TTarget{"fuzz_natcomp", FuzzNatComp},
                    TTarget{"fuzz_settings", FuzzSettings}, TTarget{"fuzz_image", FuzzImage},
                    TTarget{"fuzz_limits", FuzzLimits}, TTarget{"fuzz_telnet", FuzzTelnet},
                    TTarget{"fuzz_bundle", FuzzBundle}),
    [](const testing::TestParamInfo<TTarget>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace kiv::fuzz
