#include "CliView.h"

#include <iostream>

#include "Report.h"
#include "Workbench.h"

namespace kiv {

void TCliView::SetStatus(const std::string& text) {
  if (!text.empty()) Out << text << std::endl;
}

void TCliView::SetPinIcon(int pin, int icon) {
  // Only the final icons are worth a line; the magnifying glasses come and go.
  if (icon == 2 || icon == 3) {
    Out << "pin " << pin << " " << PinOf(pin).Line << ": " << (icon == 2 ? "passed" : "FAILED");
    auto label = Labels.find(pin);
    if (label != Labels.end() && label->second.find(':') != std::string::npos)
      Out << " (" << label->second << ")";
    Out << std::endl;
  }
}

void TCliView::SetProgressRange(int, int maximum) {
  ProgressMax = maximum;
  LastPercent = -1;
}

void TCliView::SetProgress(int position) {
  if (ProgressMax <= 0 || position <= 0) return;
  const int percent =
      position >= ProgressMax ? 100 : static_cast<int>(100LL * position / ProgressMax);
  if (percent == LastPercent) return;
  const int before = LastPercent;
  LastPercent = percent;
  if (ProgressBar) {
    const int filled = percent / 5;
    std::cerr << "\r[" << std::string(static_cast<std::size_t>(filled), '#')
              << std::string(static_cast<std::size_t>(20 - filled), ' ') << "] " << percent << "%";
    if (percent == 100) std::cerr << "\n";
    std::cerr.flush();
  } else if (percent / 10 > before / 10) {
    std::cerr << "written " << percent / 10 * 10 << "%" << std::endl;
  }
}

int TCliView::Message(const std::string& text, TMsgDlgType type, const std::string& caption,
                      TMsgBut, bool) {
  if (ProgressBar && LastPercent >= 0 && LastPercent < 100) std::cerr << "\n";
  // A failure reaches standard error from the outcome.
  if (type != mtError) Out << caption << ": " << PlainText(text) << std::endl;
  return 2;
}

}  // namespace kiv
