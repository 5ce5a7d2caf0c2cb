#include "Workbench.h"

#include "Format.h"
#include "TestRun.h"
#include "Texts.h"
#include "UpdateRun.h"

namespace kiv {

namespace {

constexpr int TitleBuild = 5;  // last number of the window title

// Pins in the order in which the display is reset.
constexpr int ResetOrder[] = {9, 7, 5, 3, 1, 10, 4, 2};

// Locking starts at the start button, unlocking at the port box.
constexpr TControl LockOrder[] = {TControl::butStart, TControl::cbPort, TControl::cbPower,
                                  TControl::ButExit};
constexpr TControl UnlockOrder[] = {TControl::cbPort, TControl::cbPower, TControl::butStart,
                                    TControl::ButExit};

}  // namespace

const std::array<TPinInfo, 8>& Pins() {
  static constexpr std::array<TPinInfo, 8> pins{{{1, "MOSI", "MOSI"},
                                                 {2, "VCC", "VCC"},
                                                 {3, "OSZ", "OSC"},
                                                 {4, "UPDI", "UPDI"},
                                                 {5, "RESET", "RESET"},
                                                 {7, "SCK", "SCK"},
                                                 {9, "MISO", "MISO"},
                                                 {10, "GND", "GND"}}};
  return pins;
}

const TPinInfo& PinOf(int pin) {
  static constexpr TPinInfo none{0, "", ""};
  for (const TPinInfo& p : Pins())
    if (p.Pin == pin) return p;
  return none;
}

// Marks a run as under way for the life of one call.
class TWorkbench::TRunGuard {
 public:
  explicit TRunGuard(bool& flag) : Flag(flag) { Flag = true; }
  ~TRunGuard() { Flag = false; }
  TRunGuard(const TRunGuard&) = delete;
  TRunGuard& operator=(const TRunGuard&) = delete;

 private:
  bool& Flag;
};

TWorkbench::TWorkbench(TRunView& view, TComIo& io, TClock& clock)
    : WallClock([] { return std::chrono::system_clock::now(); }),
      View(view),
      Io(io),
      Clock(clock) {}

void TWorkbench::SupplyChoice(int powerIndex) {
  PowerIndex = powerIndex == 0 ? 0 : 1;
  if (powerIndex == 0) {
    Voltage = 330;
    Tolerance = 20;
  } else {
    Voltage = 500;
    Tolerance = 50;
  }
}

void TWorkbench::NoConnect() {
  for (int pin : ResetOrder)
    View.SetPinLabel(pin, PinOf(pin).Label);
  for (int pin : ResetOrder)
    View.SetPinIcon(pin, Icon::Hidden);
  SwitchRunControls(true, true);
  View.SetVersion(Text::NoValue);
  View.SetSerial(Text::NoValue);
  View.SetStatus("");
  View.Pump();
}

void TWorkbench::SwitchRunControls(bool enabled, bool power) {
  for (TControl c : enabled ? UnlockOrder : LockOrder)
    if (power || c != TControl::cbPower) View.SetEnabled(c, enabled);
}

TTestOutcome TWorkbench::RunTest() {
  TTestOutcome outcome;
  if (Running) return outcome;
  TRunGuard guard(Running);
  TTestRun(*this, outcome).Run();
  return outcome;
}

TUpdateOutcome TWorkbench::RunUpdate() {
  TUpdateOutcome outcome;
  if (Running) return outcome;
  TRunGuard guard(Running);
  TUpdateRun(*this, outcome).Run();
  return outcome;
}

std::string TWorkbench::TitleFor(std::uint8_t version) {
  return "KIV-PROG Tool v" + std::to_string(version / 10) + "." + std::to_string(version % 10) +
         "." + std::to_string(TitleBuild);
}

void TWorkbench::LoadImageInfo() {
  std::array<std::uint8_t, TBiosInfo::Size> erased;
  erased.fill(0xFF);
  RsBiosInfo = TBiosInfo::FromBytes(erased.data());
  rs.reset();
  if (!ImageSource)
    throw std::runtime_error(std::string("Resource ") + ImageResourceName + " not found");
  rs = MakeImage(ImageSource());
  RsBiosInfo = rs->Info;
  View.SetFirmwareLabels(VersionText(RsBiosInfo.Version), Text16(RsBiosInfo.ProgInfo));
}

void TWorkbench::LoadImageAndTitle() {
  LoadImageInfo();
  ProgTitle = TitleFor(RsBiosInfo.Version);
}

}  // namespace kiv
