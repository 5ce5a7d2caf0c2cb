#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Outcome.h"

namespace kiv::station {

// The station's two sounds, told apart without looking: a short rising pair of high notes when a
// run passes, three low buzzes when it fails or ends in an error.
enum class TTone { Pass, Fail };

// The tone for a verdict, or nullopt when that tone is switched off.
std::optional<TTone> ToneFor(TLaneVerdict verdict, bool passSound, bool failSound);

// The tone as a WAV file's bytes: 16-bit mono PCM at 22050 Hz, made here so that nothing is
// shipped or fetched for it.
std::vector<std::uint8_t> ToneWav(TTone tone);

}  // namespace kiv::station
