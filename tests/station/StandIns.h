#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "CarriedImage.h"
#include "Device.h"
#include "Lane.h"
#include "PortList.h"
#include "SimLine.h"

namespace kiv::test {

// Programmer stand-ins by port name, in process. Every lane gets a virtual clock of its own and a
// line to the stand-in of its port; a name without a stand-in goes to the system's serial port,
// which a test names so that it does not exist.
class TStandIns {
 public:
  sim::TProgrammer& Add(const std::string& port, const std::string& switches = "") {
    sim::TConfig c;
    EXPECT_EQ(sim::ApplySwitches(c, switches), "");
    if (switches.find("serial=") == std::string::npos) c.Serial = "SN-" + port;
    std::lock_guard<std::mutex> lock(Mutex);
    auto& d = Devices[port];
    d = std::make_unique<sim::TProgrammer>(c);
    return *d;
  }
  sim::TProgrammer& Device(const std::string& port) {
    std::lock_guard<std::mutex> lock(Mutex);
    return *Devices.at(port);
  }

  station::TLaneEnv Env() {
    station::TLaneEnv env;
    env.MakeClock = [] { return std::make_unique<TVirtualClock>(); };
    env.MakeLine = [this](const std::string& port, TClock& clock) -> std::unique_ptr<TSerialLine> {
      std::lock_guard<std::mutex> lock(Mutex);
      auto d = Devices.find(port);
      if (d == Devices.end()) return MakeSystemSerialLine();
      return std::make_unique<sim::TSimLine>(*d->second, clock);
    };
    env.ImageSource = CarriedImageBytes;
    env.PlaceOf = [this](const std::string& port) {
      return PlaceOf ? PlaceOf(port) : PortPlace(port);
    };
    return env;
  }

  // Where the station finds a port plugged in; empty: as on the system.
  std::function<std::string(const std::string&)> PlaceOf;

 private:
  std::mutex Mutex;
  std::map<std::string, std::unique_ptr<sim::TProgrammer>> Devices;
};

}  // namespace kiv::test
