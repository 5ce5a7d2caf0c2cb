#include "Pipeline.h"

#include <filesystem>

#include "FileSystem.h"
#include "ProgramFolder.h"

namespace kiv::station {

std::string WorkbenchSettingsFile() {
  const std::filesystem::path exe = files::ExecutablePath();
  return SettingsFilePath(
      (exe.empty() ? std::filesystem::path("Kiv_Tool_") : exe.parent_path() / "Kiv_Tool_")
          .string());
}

void TSinks::Failed(const TSink& sink, const char* what) {
  // Said once: a sink that fails on every job does not drown the lines of the runs.
  if (!Said.insert(&sink).second) return;
  if (Say) Say(sink.Name() + " failed: " + what + "; the runs and their verdicts stand");
}

std::optional<std::string> TSinks::Check() {
  for (const auto& sink : Items) {
    try {
      if (auto why = sink->Check()) return why;
    } catch (const std::exception& e) {
      return sink->Name() + ": " + e.what();
    }
  }
  return std::nullopt;
}

void TSinks::JobEnded(const TLaneResult& result) {
  std::lock_guard<std::mutex> guard(Lock);
  for (const auto& sink : Items) {
    try {
      sink->JobEnded(result);
    } catch (const std::exception& e) {
      Failed(*sink, e.what());
    } catch (...) {
      Failed(*sink, "unknown error");
    }
  }
}

bool TSinks::Finish(const std::vector<TLaneResult>& all, int exitStatus) {
  std::lock_guard<std::mutex> guard(Lock);
  bool kept = true;
  for (const auto& sink : Items) {
    try {
      kept = sink->Finish(all, exitStatus) && kept;
    } catch (const std::exception& e) {
      Failed(*sink, e.what());
      kept = kept && !sink->Owed();
    } catch (...) {
      Failed(*sink, "unknown error");
      kept = kept && !sink->Owed();
    }
  }
  return kept;
}

TJobPipeline::TJobPipeline(TPipelineParts parts) : Parts(std::move(parts)), Sinks(Parts.Say) {}

TJobPipeline::~TJobPipeline() {
  if (!Closed) Close(false);
}

std::optional<std::string> TJobPipeline::Check() {
  if (Parts.RecordRequired && !Parts.Keeper)
    return "--require-record needs a store, and recording is off (--db '' or an empty setting)";
  if (Parts.Keeper)
    if (auto why = Parts.Keeper->Unusable()) return why;
  return Sinks.Check();
}

TKeep TJobPipeline::Keeping() {
  return
      [this](std::vector<results::TRunRecord>& runs, bool mustKeep) { KeepRuns(runs, mustKeep); };
}

void TJobPipeline::KeepRuns(std::vector<results::TRunRecord>& runs, bool mustKeep) {
  results::TRunKeeper* keeper = Parts.Keeper.get();
  const auto failed = [this](const char* what) {
    std::call_once(SaidKeeper, [&] {
      if (Parts.Say) Parts.Say(std::string("the store of results failed: ") + what);
    });
  };
  if (keeper) {
    for (const results::TRunRecord& run : runs) {
      try {
        keeper->Keep(run);
      } catch (const std::exception& e) {
        failed(e.what());
      }
    }
  }
  if (!Parts.RecordRequired && !mustKeep) return;
  // One bound for the whole job, however many runs it has.
  const auto deadline = std::chrono::steady_clock::now() + CommitBound;
  for (results::TRunRecord& run : runs) {
    bool kept = false;
    if (keeper) {
      try {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        kept = keeper->Committed(run.RunId, std::max(left, std::chrono::milliseconds{0}))
                   .value_or(false);
      } catch (const std::exception& e) {
        failed(e.what());
      }
    }
    run.Recorded = kept;
    if (!kept) NotKept = true;
  }
}

void TJobPipeline::JobEnded(const TLaneResult& result) {
  Sinks.JobEnded(result);
}

void TJobPipeline::WaitKept(const TJobRecord& job, std::chrono::milliseconds bound) {
  if (!Parts.Keeper) return;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (const results::TRunRecord& run : job.Runs) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    try {
      Parts.Keeper->Committed(run.RunId, std::max(left, std::chrono::milliseconds{0}));
    } catch (const std::exception&) {
      return;  // said by the keeper; the program ends regardless
    }
  }
}

void TJobPipeline::Close(bool hurry) {
  Closed = true;
  if (!Parts.Keeper) return;
  try {
    Parts.Keeper->Finish(hurry);
  } catch (const std::exception& e) {
    if (Parts.Say) Parts.Say(std::string("the store of results failed: ") + e.what());
  }
}

namespace {

results::TRunContext ContextOf(const TRunIdentity& identity) {
  return {identity.Station, "", identity.Operator, identity.Order};
}

}  // namespace

std::optional<std::string> TWindowRuns::Record(const TTestOutcome& outcome) {
  TLaneResult job;
  job.Port = outcome.Port;
  job.Job = TJob::Test;
  job.Test = outcome;
  job.DurationMs = outcome.DurationMs;
  job.Record =
      MakeJobRecord(std::nullopt, job.Test, ContextOf(Pipeline.Identity()), Pipeline.Keeping());
  Pipeline.JobEnded(job);
  return std::nullopt;
}

std::optional<std::string> TWindowRuns::Record(const TUpdateOutcome& outcome) {
  TLaneResult job;
  job.Port = outcome.Port;
  job.Job = TJob::Update;
  job.Update = outcome;
  job.DurationMs = outcome.DurationMs;
  job.Record =
      MakeJobRecord(job.Update, std::nullopt, ContextOf(Pipeline.Identity()), Pipeline.Keeping());
  Pipeline.JobEnded(job);
  return std::nullopt;
}

}  // namespace kiv::station
