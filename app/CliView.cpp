#include "CliView.h"

#include "Format.h"
#include "Report.h"
#include "Texts.h"
#include "Workbench.h"

namespace kiv {

void TCliView::On(const TRunEvent& e) {
  using K = TRunEvent::TKind;
  switch (e.Kind) {
    case K::Status:
      if (!e.Text.empty()) Out << e.Text << std::endl;
      break;
    case K::Identified:
      Out << "programmer " << VersionText(e.Version) << ", serial " << e.Text << std::endl;
      break;
    case K::PinJudged:
      Out << "pin " << e.Pin << " " << PinOf(e.Pin).Line << ": "
          << (e.Result == TPinResult::Passed ? "passed" : "FAILED");
      if (e.Text.find(':') != std::string::npos) Out << " (" << e.Text << ")";
      Out << std::endl;
      break;
    case K::ProgressRange:
      ProgressMax = e.Maximum;
      LastPercent = -1;
      break;
    case K::Progress:
      Progress(e.Position);
      break;
    case K::Notice:
      EndBar();
      Out << e.Detail << ": " << PlainText(e.Text) << std::endl;
      break;
    case K::Failure:
      // The failure itself reaches standard error from the outcome.
      EndBar();
      break;
    default:
      break;
  }
}

void TCliView::EndBar() {
  if (ProgressBar && LastPercent >= 0 && LastPercent < 100) {
    Out << "\n";
    LastPercent = -1;
  }
}

void TCliView::Progress(int position) {
  if (position <= 0) {
    // A run that ends before the bar is full leaves its line finished for the lines after it.
    EndBar();
    LastPercent = -1;
    return;
  }
  if (ProgressMax <= 0) return;
  const int percent =
      position >= ProgressMax ? 100 : static_cast<int>(100LL * position / ProgressMax);
  if (percent == LastPercent) return;
  const int before = LastPercent;
  LastPercent = percent;
  if (ProgressBar) {
    const int filled = percent / 5;
    Out << "\r[" << std::string(static_cast<std::size_t>(filled), '#')
        << std::string(static_cast<std::size_t>(20 - filled), ' ') << "] " << percent << "%";
    if (percent == 100) Out << "\n";
    Out.flush();
  } else if (percent / 10 > before / 10) {
    Out << "written " << percent / 10 * 10 << "%" << std::endl;
  }
}

}  // namespace kiv
