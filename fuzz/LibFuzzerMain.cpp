// The libFuzzer entry of one target; KIV_FUZZ_ENTRY names the function it hands the input to.
#include "FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kiv::fuzz::KIV_FUZZ_ENTRY(data, size);
}
