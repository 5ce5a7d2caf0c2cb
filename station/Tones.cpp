#include "Tones.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kiv::station {

namespace {

constexpr int Rate = 22050;

struct TNote {
  double Hz;  // 0: a pause
  int Ms;
};

// A note with 5 ms ramps at both ends, so that it starts and stops without a click.
void AddNote(std::vector<std::int16_t>& samples, TNote note, bool square) {
  const int count = Rate * note.Ms / 1000;
  const int ramp = Rate * 5 / 1000;
  for (int i = 0; i < count; ++i) {
    double v = 0;
    if (note.Hz > 0) {
      const double phase = std::sin(2 * std::numbers::pi * note.Hz * i / Rate);
      // A square wave buzzes, which a sine, at the same loudness, does not.
      v = square ? (phase >= 0 ? 0.45 : -0.45) : 0.6 * phase;
      v *= std::min({1.0, static_cast<double>(i) / ramp, static_cast<double>(count - i) / ramp});
    }
    samples.push_back(static_cast<std::int16_t>(v * 32767));
  }
}

void Put(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

std::optional<TTone> ToneFor(TLaneVerdict verdict, bool passSound, bool failSound) {
  if (verdict == TLaneVerdict::Pass) return passSound ? std::optional(TTone::Pass) : std::nullopt;
  return failSound ? std::optional(TTone::Fail) : std::nullopt;
}

std::vector<std::uint8_t> ToneWav(TTone tone) {
  std::vector<std::int16_t> samples;
  if (tone == TTone::Pass) {
    for (TNote n : {TNote{1319, 90}, TNote{0, 30}, TNote{1760, 140}})
      AddNote(samples, n, false);
  } else {
    for (TNote n : {TNote{220, 150}, TNote{0, 60}, TNote{220, 150}, TNote{0, 60}, TNote{220, 150}})
      AddNote(samples, n, true);
  }
  const auto data = static_cast<std::uint32_t>(samples.size() * 2);
  std::vector<std::uint8_t> wav;
  const auto tag = [&](const char* t) {
    for (int i = 0; i < 4; ++i)
      wav.push_back(static_cast<std::uint8_t>(t[i]));
  };
  tag("RIFF");
  Put(wav, 36 + data, 4);
  tag("WAVE");
  tag("fmt ");
  Put(wav, 16, 4);
  Put(wav, 1, 2);  // PCM
  Put(wav, 1, 2);  // mono
  Put(wav, Rate, 4);
  Put(wav, Rate * 2, 4);  // bytes per second
  Put(wav, 2, 2);         // bytes per frame
  Put(wav, 16, 2);        // bits per sample
  tag("data");
  Put(wav, data, 4);
  for (std::int16_t s : samples)
    Put(wav, static_cast<std::uint16_t>(s), 2);
  return wav;
}

}  // namespace kiv::station
