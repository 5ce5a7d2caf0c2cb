#pragma once

#include <vector>

#include "RunEvents.h"

namespace kiv::test {

// Keeps every event a run tells, in order.
class TEventLog final : public TRunEvents {
 public:
  void On(const TRunEvent& e) override { Events.push_back(e); }

  std::vector<TRunEvent> Of(TRunEvent::TKind kind) const {
    std::vector<TRunEvent> found;
    for (const TRunEvent& e : Events)
      if (e.Kind == kind) found.push_back(e);
    return found;
  }

  std::vector<TRunEvent> Events;
};

}  // namespace kiv::test
