#include "Pipeline.h"

namespace kiv::station {

std::optional<std::string> TSinks::Check() {
  for (const auto& sink : Items)
    if (auto why = sink->Check()) return why;
  return std::nullopt;
}

void TSinks::JobEnded(const TLaneResult& result) {
  std::lock_guard<std::mutex> guard(Lock);
  for (const auto& sink : Items)
    sink->JobEnded(result);
}

bool TSinks::Finish(const std::vector<TLaneResult>& all, int exitStatus) {
  std::lock_guard<std::mutex> guard(Lock);
  bool kept = true;
  for (const auto& sink : Items)
    kept = sink->Finish(all, exitStatus) && kept;
  return kept;
}

void TKeeperSink::JobEnded(const TLaneResult& result) {
  // The update first, as it ran first.
  if (result.Update) Keeper.Record(*result.Update);
  if (result.Test) Keeper.Record(*result.Test);
}

}  // namespace kiv::station
