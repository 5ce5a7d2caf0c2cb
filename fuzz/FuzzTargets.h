#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace kiv::fuzz {

// One entry per fuzz target. The libFuzzer programs call them with generated inputs, the replay
// test with the seeds and every input that once found a fault. They return 0; a broken invariant
// aborts, so that both callers see it as a crash.
int FuzzReceiver(const std::uint8_t* data, std::size_t size);
int FuzzNatComp(const std::uint8_t* data, std::size_t size);
int FuzzSettings(const std::uint8_t* data, std::size_t size);
int FuzzImage(const std::uint8_t* data, std::size_t size);
int FuzzLimits(const std::uint8_t* data, std::size_t size);
int FuzzTelnet(const std::uint8_t* data, std::size_t size);
int FuzzBundle(const std::uint8_t* data, std::size_t size);

[[noreturn]] inline void Fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  std::abort();
}

}  // namespace kiv::fuzz

// Checks an invariant in every build type; NDEBUG must not switch the fuzz targets' checks off.
#define KIV_FUZZ_CHECK(cond) ((cond) ? void() : ::kiv::fuzz::Fail(#cond, __FILE__, __LINE__))
