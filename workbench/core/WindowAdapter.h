#pragma once

#include "RunEvents.h"
#include "RunView.h"

namespace kiv {

// The workbench window's side of a run: turns the run's events into the window's widget calls,
// in the window's own order (which pins reset first, which control locks first, the error tone
// with the dialog). GUI-free, so the exact sequence can be checked without a window.
class TWindowAdapter final : public TRunEvents {
 public:
  explicit TWindowAdapter(TRunView& view) : View(view) {}
  void On(const TRunEvent& event) override;

 private:
  void Controls(bool enabled, bool power);
  TRunView& View;
};

}  // namespace kiv
