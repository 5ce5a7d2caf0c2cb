/*
 * Guards the start of the two runs, turns result codes into failure kinds, and loads the carried
 * image whose version byte gives the window title. Each run object works on this workbench and
 * fills an outcome the caller gets back by value. What the window should show leaves as events
 * through Emit, so the title needs LoadImageInfo to have filled RsBiosInfo first.
 */
#include "Workbench.h"

#include "Format.h"
#include "TestRun.h"
#include "UpdateRun.h"

namespace kiv {

namespace {

constexpr int TitleBuild = 5;  // last number of the window title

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
  // Unknown numbers, such as 6 or 8, get pin 0 with empty texts, so callers never receive a null
  // pointer.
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

TWorkbench::TWorkbench(TRunEvents& events, TComIo& io, TClock& clock)
    : WallClock([] { return std::chrono::system_clock::now(); }),
      Events(events),
      Io(io),
      Clock(clock) {}

void TWorkbench::SupplyChoice(int powerIndex) {
  Supply = SupplyFor(powerIndex);
}

void TWorkbench::NoConnect() {
  Emit({.Kind = TRunEvent::TKind::DisplayReset});
}

void TWorkbench::SwitchRunControls(bool enabled, bool power) {
  Emit({.Kind = TRunEvent::TKind::Controls, .Enabled = enabled, .Power = power});
}

TTestOutcome TWorkbench::RunTest(const TRunOptions& options) {
  TTestOutcome outcome;
  if (Running) return outcome;
  // Set only after the Busy check, and cleared by the destructor even if the run throws; otherwise
  // every later run would be refused.
  TRunGuard guard(Running);
  TTestRun(*this, outcome, options).Run();
  return outcome;
}

TUpdateOutcome TWorkbench::RunUpdate(const TRunOptions& options) {
  TUpdateOutcome outcome;
  if (Running) return outcome;
  TRunGuard guard(Running);
  TUpdateRun(*this, outcome, options).Run();
  return outcome;
}

TFailureKind FailureKindOf(int result) {
  switch (result) {
    case 0:
      return TFailureKind::None;
    case Result::NoAnswer:
      return TFailureKind::NoAnswer;
    case Result::Corrupted:
    case Result::WrongSequence:
    case Result::WrongChecksum:
      return TFailureKind::BadAnswer;
    case Status::CryptError:
      return TFailureKind::Crypt;
    default:
      return TFailureKind::DeviceStatus;
  }
}

std::string TWorkbench::TitleFor(std::uint8_t version) {
  // Version 23 gives "v2.3.5": tens, units, then TitleBuild.
  return "KIV-PROG Tool v" + std::to_string(version / 10) + "." + std::to_string(version % 10) +
         "." + std::to_string(TitleBuild);
}

void TWorkbench::LoadImageInfo() {
  // The old record and image go first, so if the source is empty or throws, RsBiosInfo holds an
  // all-0xFF record and rs is null rather than describing the previous image.
  std::array<std::uint8_t, TBiosInfo::Size> erased;
  erased.fill(0xFF);
  RsBiosInfo = TBiosInfo::FromBytes(erased.data());
  rs.reset();
  if (!ImageSource)
    throw std::runtime_error(std::string("Resource ") + ImageResourceName + " not found");
  rs = MakeImage(ImageSource());
  RsBiosInfo = rs->Info;
  // Reached only once the new image is held, so a failed load sends no Image event.
  Emit({.Kind = TRunEvent::TKind::Image,
        .Text = VersionText(RsBiosInfo.Version),
        .Detail = Text16(RsBiosInfo.ProgInfo)});
}

void TWorkbench::LoadImageAndTitle() {
  LoadImageInfo();
  ProgTitle = TitleFor(RsBiosInfo.Version);
}

}  // namespace kiv
