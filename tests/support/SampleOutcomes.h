#pragma once

// Outcomes as the runs would leave them, made by hand, for the store's tests and benchmarks.

#include <chrono>
#include <cstdint>
#include <string>

#include "Outcome.h"
#include "Workbench.h"

namespace kiv::test {

inline std::chrono::system_clock::time_point AtMs(std::int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

// A whole test run at 3.3 V: for every line a reading driven low and one driven high, VCC once,
// the high voltage on UPDI. failLine: the line whose high reading lies outside its window.
// shift moves every reading a little, so charts have something to show.
inline TTestOutcome SampleTest(const std::string& serial, std::int64_t startedMs,
                               const std::string& failLine = "", int shift = 0) {
  TTestOutcome o;
  o.Port = "/dev/ttyACM0";
  o.StartedAt = AtMs(startedMs);
  o.DurationMs = 7060;
  o.Programmer = TProgrammerId{47, serial, AcceptedSysCode};
  o.PowerIndex = 0;
  o.Voltage = 330;
  o.Tolerance = 20;
  bool anyFailed = false;
  std::size_t i = 0;
  int channel = 0;
  for (const TPinInfo& info : Pins()) {
    TPinOutcome& p = o.Pins[i++];
    p.Pin = info.Pin;
    p.Line = info.Line;
    p.Label = info.Label;
    const auto reading = [&](std::uint16_t word, int cv, int low, int high) {
      TReading r;
      r.Command = 0xA3;
      r.Channel = channel;
      r.DriveWord = word;
      r.Centivolts = static_cast<std::uint16_t>(cv);
      r.Pin = info.Pin;
      r.Limits = TLimits{low, high};
      r.Passed = r.Limits->Contains(cv);
      o.Readings.push_back(r);
      return *r.Passed;
    };
    bool good = true;
    if (info.Pin == 2) {
      good = reading(0x0000, 331 + shift, 310, 350);
    } else if (info.Pin == 10) {
      good = reading(0x0000, 0, -20, 20);
    } else {
      const int high = failLine == info.Line ? 120 : 328 + shift;
      good = reading(static_cast<std::uint16_t>(1u << channel), 2 + (shift & 3), -20, 20);
      good = reading(static_cast<std::uint16_t>(0x0100u << channel), high, 310, 350) && good;
    }
    ++channel;
    p.Result = good ? TPinResult::Passed : TPinResult::Failed;
    if (!good) p.Label = "0.0 V 1.2 V";
    anyFailed = anyFailed || !good;
  }
  TReading hv;
  hv.Command = 0xA5;
  hv.Channel = -1;
  hv.Centivolts = static_cast<std::uint16_t>(1220 + 3 * shift);
  hv.Pin = 4;
  hv.Limits = TLimits{1150, 1300};
  hv.Passed = true;
  o.Readings.push_back(hv);
  o.HighVoltage = hv;
  o.Leds.push_back({anyFailed ? std::uint16_t(0x0002) : std::uint16_t(0x0001), 0});
  o.Verdict = anyFailed ? TTestVerdict::ErrorsFound : TTestVerdict::Passed;
  return o;
}

inline TTestOutcome SampleFailedTest(const std::string& port, std::int64_t startedMs,
                                     const std::string& text) {
  TTestOutcome o;
  o.Port = port;
  o.StartedAt = AtMs(startedMs);
  o.DurationMs = 812;
  o.FailureText = text;
  o.Verdict = TTestVerdict::Failed;
  for (std::size_t i = 0; i < Pins().size(); ++i) {
    o.Pins[i].Pin = Pins()[i].Pin;
    o.Pins[i].Line = Pins()[i].Line;
    o.Pins[i].Label = Pins()[i].Label;
  }
  return o;
}

inline TUpdateOutcome SampleUpdate(const std::string& serial, std::int64_t startedMs,
                                   bool written) {
  TUpdateOutcome o;
  o.Port = "/dev/ttyACM1";
  o.StartedAt = AtMs(startedMs);
  o.DurationMs = written ? 9810 : 2390;
  o.Serial = serial;
  o.VersionBefore = written ? 46 : 47;
  if (written) o.VersionAfter = 47;
  o.CarriedVersion = 47;
  o.CarriedInfo = "KIV-PROG FW 4.7";
  o.CarriedEndOffset = 27112;
  o.CarriedSha256 = std::string(64, 'b');
  o.Bundle = TBundleId{"line-3", 7, std::string(64, 'c')};
  o.BlocksTotal = written ? 74 : 0;
  o.BlocksWritten = written ? 74 : 0;
  o.Verdict = written ? TUpdateVerdict::Written : TUpdateVerdict::UpToDate;
  return o;
}

}  // namespace kiv::test
