#pragma once

#include <string>

#include "SerialLine.h"

namespace kiv {

// Hands each opening to the built-in stand-in when its port is the simulated one, and to the
// system's serial port otherwise, so the port box can offer both side by side.
class TPortRouter final : public TRoutingLine {
 public:
  TPortRouter(TSerialLine& system, TSerialLine* simulated, std::string simulatedName)
      : TRoutingLine(system),
        System(system),
        Simulated(simulated),
        SimulatedName(std::move(simulatedName)) {}

  void Close() override {
    Simulated ? Simulated->Close() : void();
    System.Close();
  }

 private:
  TSerialLine& LineFor(const std::string& name) override {
    return Simulated && name == SimulatedName ? *Simulated : System;
  }

  TSerialLine& System;
  TSerialLine* Simulated;
  std::string SimulatedName;
};

}  // namespace kiv
