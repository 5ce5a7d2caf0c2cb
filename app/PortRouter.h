#pragma once

#include <string>

#include "SerialLine.h"

namespace kiv {

// Hands each opening to the built-in stand-in when its port is the simulated one, and to the
// system's serial port otherwise, so the port box can offer both side by side.
class TPortRouter final : public TSerialLine {
 public:
  TPortRouter(TSerialLine& system, TSerialLine* simulated, std::string simulatedName)
      : System(system), Simulated(simulated), SimulatedName(std::move(simulatedName)) {}

  void Open(const std::string& name, std::uint32_t baud) override {
    Close();
    Current = Simulated && name == SimulatedName ? Simulated : &System;
    Current->Open(name, baud);
  }
  void Reopen(const std::string& name, std::uint32_t baud) override {
    if (Current == &System && !(Simulated && name == SimulatedName))
      System.Reopen(name, baud);
    else
      Open(name, baud);
  }
  void Close() override {
    Simulated ? Simulated->Close() : void();
    System.Close();
  }
  bool IsOpen() const override { return Current->IsOpen(); }
  void SetBreak(bool on) override { Current->SetBreak(on); }
  void SetRts(bool on) override { Current->SetRts(on); }
  void SetDtr(bool on) override { Current->SetDtr(on); }
  void Discard() override { Current->Discard(); }
  void Write(const std::uint8_t* data, std::size_t count) override { Current->Write(data, count); }
  int ReadByte(int timeoutMs) override { return Current->ReadByte(timeoutMs); }

 private:
  TSerialLine& System;
  TSerialLine* Simulated;
  std::string SimulatedName;
  TSerialLine* Current = &System;
};

}  // namespace kiv
