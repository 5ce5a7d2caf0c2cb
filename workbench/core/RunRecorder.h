#pragma once

#include <optional>
#include <string>

#include "Outcome.h"

namespace kiv {

// Where the window hands every run it finished (the job pipeline, which makes its record and
// keeps it). Recording never changes the run: nullopt when it was kept (or keeping is off, or its
// failure is said elsewhere), otherwise the one line to show.
class TRunRecorder {
 public:
  virtual ~TRunRecorder() = default;
  virtual std::optional<std::string> Record(const TTestOutcome& outcome) = 0;
  virtual std::optional<std::string> Record(const TUpdateOutcome& outcome) = 0;
};

}  // namespace kiv
