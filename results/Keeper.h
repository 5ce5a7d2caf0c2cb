#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "Record.h"

namespace kiv::results {

// Where the records of finished runs are handed for keeping (the store of results, through its
// spool). Keeping never changes a run: a failure is said by the keeper itself, once, and the run
// goes on to every report as it was.
class TRunKeeper {
 public:
  virtual ~TRunKeeper() = default;
  // Takes one run's record and returns at once; never throws for what the store does.
  virtual void Keep(const TRunRecord& run) = 0;
  // A keeper that cannot keep anything at all (its store cannot be used): the reason, found
  // before the first run; nullopt otherwise.
  virtual std::optional<std::string> Unusable() { return std::nullopt; }
  // Whether the run of this id was kept, waiting at most bound for the keeper to come to it;
  // nullopt when it did not within the bound. A keeper that keeps nothing says false.
  virtual std::optional<bool> Committed(const std::string& runId, std::chrono::milliseconds bound) {
    (void)runId;
    (void)bound;
    return false;
  }
  // No more runs come: wait (bounded) for what was handed over. hurry: a signal ended the
  // program, which must not wait on a server now.
  virtual void Finish(bool hurry) { (void)hurry; }
  // How many runs it holds that have not reached the store yet (a spool's backlog); nullopt for
  // a keeper that holds none back. Answers at once, from any thread: monitoring asks for it.
  virtual std::optional<std::int64_t> Backlog() const { return std::nullopt; }
};

}  // namespace kiv::results
