#pragma once

#include <gtest/gtest.h>

#include "ComIo.h"
#include "Device.h"
#include "RecordingView.h"
#include "SimLine.h"
#include "WindowAdapter.h"
#include "Workbench.h"

namespace kiv::test {

// A whole workbench against the stand-in on a virtual clock.
struct TRunFixture {
  explicit TRunFixture(const std::string& switches = "", int powerIndex = 0)
      : Device(Config(switches)) {
    Bench.SupplyChoice(powerIndex);
  }

  static sim::TConfig Config(const std::string& switches) {
    sim::TConfig c;
    EXPECT_EQ(sim::ApplySwitches(c, switches), "");
    return c;
  }

  // Commands of the requests the device received, in order.
  std::vector<std::uint8_t> Commands() const {
    std::vector<std::uint8_t> c;
    for (const auto& e : Device.Journal)
      if (e.Event == sim::TEvent::Request) c.push_back(static_cast<std::uint8_t>(e.Value));
    return c;
  }
  std::vector<std::uint32_t> Openings() const {
    std::vector<std::uint32_t> r;
    for (const auto& e : Device.Journal)
      if (e.Event == sim::TEvent::Open) r.push_back(e.Value);
    return r;
  }

  TVirtualClock Clock;
  sim::TProgrammer Device;
  sim::TSimLine Line{Device, Clock};
  TComIo Io{Line, Clock, [] { return std::string("SIM"); }};
  // The window's options: the supply box's choice, and the left Shift key asked when the update
  // compares the versions.
  TRunOptions Options() {
    return {Bench.Supply, [this] { return View.LeftShift; }};
  }
  TTestOutcome RunTest() { return Bench.RunTest(Options()); }
  TUpdateOutcome RunUpdate() { return Bench.RunUpdate(Options()); }
  TUpdateOutcome RunUpdateWith(const TRunOptions& options) { return Bench.RunUpdate(options); }

  TRecordingView View;
  TWindowAdapter Adapter{View};
  TWorkbench Bench{Adapter, Io, Clock};
};

}  // namespace kiv::test
