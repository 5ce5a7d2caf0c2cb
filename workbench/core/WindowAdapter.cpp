#include "WindowAdapter.h"

#include "DebugText.h"
#include "Format.h"
#include "PortHint.h"
#include "Texts.h"
#include "Workbench.h"

namespace kiv {

namespace {

// Pins in the order in which the display is reset.
constexpr int ResetOrder[] = {9, 7, 5, 3, 1, 10, 4, 2};

// Locking starts at the start button, unlocking at the port box.
constexpr TControl LockOrder[] = {TControl::butStart, TControl::cbPort, TControl::cbPower,
                                  TControl::ButExit};
constexpr TControl UnlockOrder[] = {TControl::cbPort, TControl::cbPower, TControl::butStart,
                                    TControl::ButExit};

int MeasuringIcon(TMeasuring stage) {
  switch (stage) {
    case TMeasuring::Line:
      return Icon::Measuring;
    case TMeasuring::UpdiLine:
      return Icon::UpdiFirst;
    case TMeasuring::UpdiHighVoltage:
      return Icon::UpdiHighVoltage;
  }
  return Icon::Measuring;
}

}  // namespace

void TWindowAdapter::Controls(bool enabled, bool power) {
  for (TControl c : enabled ? UnlockOrder : LockOrder)
    if (power || c != TControl::cbPower) View.SetEnabled(c, enabled);
}

void TWindowAdapter::On(const TRunEvent& e) {
  using K = TRunEvent::TKind;
  switch (e.Kind) {
    case K::DisplayReset:
      for (int pin : ResetOrder)
        View.SetPinLabel(pin, PinOf(pin).Label);
      for (int pin : ResetOrder)
        View.SetPinIcon(pin, Icon::Hidden);
      Controls(true, true);
      View.SetVersion(Text::NoValue);
      View.SetSerial(Text::NoValue);
      View.SetStatus("");
      View.Pump();
      break;
    case K::Controls:
      Controls(e.Enabled, e.Power);
      break;
    case K::Status:
      View.SetStatus(e.Text);
      break;
    case K::Pump:
      View.Pump();
      break;
    case K::Image:
      View.SetFirmwareLabels(e.Text, e.Detail);
      break;
    case K::ProgrammerUnknown:
      View.SetVersion(Text::NoValue);
      View.SetSerial(Text::NoValue);
      break;
    case K::Identified:
      View.SetVersion(VersionText(e.Version));
      View.SetSerial(e.Text);
      break;
    case K::FirmwareWritten:
      View.SetVersion(VersionText(e.Version));
      break;
    case K::Measuring:
      View.SetPinIcon(e.Pin, MeasuringIcon(e.Stage));
      View.Pump();
      break;
    case K::PinJudged:
      if (!e.Text.empty()) View.SetPinLabel(e.Pin, e.Text);
      View.SetPinIcon(e.Pin, JudgedIcon(e.Result));
      View.Pump();
      break;
    case K::ProgressRange:
      View.SetProgressRange(0, e.Maximum);
      break;
    case K::Progress:
      View.SetProgress(e.Position);
      break;
    case K::Notice:
      View.Message(e.Text, mtInformation, e.Detail, MsgBut(mbClose), true);
      break;
    case K::Failure: {
      View.SetStatus(Text::Error);
      // Denied or taken ports leave a technician stuck with a number alone; the cause goes
      // under the program's own text as a further line.
      std::string shown = e.Text;
      if (e.PortFailure && WindowShowsPortHint(*e.PortFailure))
        if (const auto hint = PortFailureHint(e.Detail, *e.PortFailure)) shown += "\r\n" + *hint;
      View.Message(shown, mtError, Text::ErrorCaption, MsgBut(mbClose), true);
      break;
    }
    case K::IdentAnswer:
      // The raw answer goes to the log before it is judged, also when the exchange failed.
      for (const std::string& line : DumpLines(e.Bytes.data(), e.Bytes.size(), e.Position))
        View.DebugLine(line);
      break;
    case K::HighVoltage:
      View.DebugLine(DecLine(e.Position));
      break;
  }
}

}  // namespace kiv
