#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "PinPlan.h"
#include "Run.h"

namespace kiv {

// The pin self-test: identification, the supply, the driven lines of the pin plan, the
// high-voltage stage, the closing. Fills its outcome as it goes.
class TTestRun : TRun {
 public:
  TTestRun(TWorkbench& bench, TTestOutcome& outcome, const TRunOptions& options);
  void Run();

 private:
  // The steps; each check returns true when its pin failed.
  void Identify();
  bool CheckSupply();
  bool CheckLine(const Plan::TLine& line, bool supplyFailed, bool& pendingHighVoltage);
  bool HighVoltageStage();
  void Close();

  // The exchanges.
  void SetLeds(std::uint16_t first, std::uint16_t second);
  std::uint16_t ReadAdc(std::uint8_t channel, int pin, std::optional<TLimits> limits);
  void SetPins(std::uint16_t word);
  std::uint16_t ReadHv();
  static std::uint16_t Reading(const TReply& reply);
  void PauseBetweenLines(bool pump);

  // What is told of a pin, mirrored into the outcome's pins.
  void Measuring(int pin, TMeasuring stage);
  // label: what the pin's label says from now on ("" keeps it).
  void Judged(int pin, TPinResult result, const std::string& label);
  TPinOutcome& PinOut(int pin);
  std::vector<TReading> ReadingsOf(int pin) const;

  TTestOutcome& Out;
  const TSupply Supply;
  std::uint16_t DriveWord = 0;  // the last word sent with 0xA4
};

}  // namespace kiv
