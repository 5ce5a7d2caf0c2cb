#pragma once

#include <ostream>
#include <string>

#include "RunEvents.h"

namespace kiv {

// The command line's view of a run: it prints what a technician would watch (status texts, each
// pin's result, update progress). What the run established comes from its outcome, not from here.
class TCliView : public TRunEvents {
 public:
  // Running lines go to out, the update's progress with them, so they stay in order.
  explicit TCliView(std::ostream& out) : Out(out) {}

  void On(const TRunEvent& e) override;

  bool ProgressBar = false;  // draw a bar (out is a terminal) instead of plain lines

 private:
  void Progress(int position);
  void EndBar();

  std::ostream& Out;
  int ProgressMax = 0;
  int LastPercent = -1;
};

}  // namespace kiv
