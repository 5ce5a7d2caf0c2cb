/*
 * Turns a job's outcomes into its record and folds its runs' kept-or-not answers into one.
 */
#include "JobRecord.h"

namespace kiv::station {

std::optional<bool> TJobRecord::Recorded() const {
  // Runs without an answer are skipped: true, none and false give false, while no answers at all
  // leave nullopt.
  std::optional<bool> all;
  for (const results::TRunRecord& run : Runs)
    if (run.Recorded) all = all.value_or(true) && *run.Recorded;
  return all;
}

std::shared_ptr<const TJobRecord> MakeJobRecord(const std::optional<TUpdateOutcome>& update,
                                                const std::optional<TTestOutcome>& test,
                                                const results::TRunContext& context,
                                                const TKeep& keep, bool mustKeep) {
  auto record = std::make_shared<TJobRecord>();
  if (update) record->Runs.push_back(results::MakeRecord(*update, context));
  if (test) record->Runs.push_back(results::MakeRecord(*test, context));
  // The keeper may change the runs, so it comes before the record is handed out as const.
  if (keep) keep(record->Runs, mustKeep);
  return record;
}

}  // namespace kiv::station
