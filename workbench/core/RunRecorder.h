#pragma once

#include <optional>
#include <string>

#include "Outcome.h"

namespace kiv {

// Where every finished run is handed for keeping (the store of results). Recording never changes
// the run: nullopt when it was kept (or keeping is off), otherwise the one line to show.
class TRunRecorder {
 public:
  virtual ~TRunRecorder() = default;
  virtual std::optional<std::string> Record(const TTestOutcome& outcome) = 0;
  virtual std::optional<std::string> Record(const TUpdateOutcome& outcome) = 0;
};

}  // namespace kiv
