#pragma once

// The same run replayed on the virtual clock against the in-process stand-in: the waits it must
// make and the requests it sends, which the benchmarks set their real runs' times against.

#include <algorithm>
#include <numeric>
#include <string>

#include "CarriedImage.h"
#include "ComIo.h"
#include "Device.h"
#include "SimLine.h"
#include "Workbench.h"

namespace kiv::bench {

struct TReplay {
  long WaitsMs = 0;
  long Exchanges = 0;
};

inline TReplay Replay(bool update) {
  TVirtualClock clock;
  sim::TProgrammer device;
  sim::TSimLine line(device, clock);
  TComIo io(line, clock, [] { return std::string("sim"); });
  TNoEvents quiet;
  TWorkbench wb(quiet, io, clock);
  wb.ImageSource = CarriedImageBytes;
  if (update) {
    wb.LoadImageInfo();
    wb.RunUpdate({});
  } else {
    wb.RunTest({});
  }
  TReplay r;
  r.WaitsMs = std::accumulate(clock.Sleeps.begin(), clock.Sleeps.end(), 0L);
  r.Exchanges =
      std::count_if(device.Journal.begin(), device.Journal.end(),
                    [](const sim::TJournalEntry& e) { return e.Event == sim::TEvent::Request; });
  return r;
}

}  // namespace kiv::bench
