#pragma once

#include <cstdint>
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
  // How many runs it holds that have not reached the store yet (a spool's backlog); nullopt for
  // a keeper that holds none back. Answers at once, from any thread: monitoring asks for it.
  virtual std::optional<std::int64_t> Backlog() const { return std::nullopt; }
};

}  // namespace kiv
