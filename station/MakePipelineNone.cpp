// The pipeline of a build without the store of results (a toolchain with neither SQLite nor
// PostgreSQL's client library): runs go on as ever, and each says that it is kept nowhere.
#include "MakePipeline.h"

namespace kiv::station {

namespace {

constexpr const char* NotBuilt = "the store of results is not part of this build of kivprog";

// Keeps nothing, and says so for every run, so the technician learns that it is kept nowhere.
class TNoStore final : public results::TRunKeeper {
 public:
  explicit TNoStore(TSay say) : Say(std::move(say)) {}
  void Keep(const results::TRunRecord&) override {
    if (Say) Say(std::string("run not recorded: ") + NotBuilt);
  }

 private:
  TSay Say;
};

}  // namespace

std::string StoreLocation(const std::optional<std::string>& db, const std::string&) {
  return db.value_or(std::string());
}

std::unique_ptr<TCountSource> TodayCounts(const TJobPipeline&, const std::string&,
                                          std::optional<std::string>*) {
  return std::make_unique<TMemoryCounts>();
}

void WarnOfPasswordOnCommandLine(const std::optional<std::string>&, const TSay&) {}

// Without the store the settings file is not read here; the options alone say who runs.
std::unique_ptr<TJobPipeline> MakeJobPipeline(TPipelineSetup setup) {
  TPipelineParts parts;
  parts.StoreLocation = setup.Db.value_or(std::string());
  parts.RecordRequired = setup.RequireRecord;
  parts.Identity = setup.Identity;
  parts.Say = setup.Say;
  // --db '' turns recording off.
  if (!(setup.Db && setup.Db->empty())) parts.Keeper = std::make_unique<TNoStore>(setup.Say);
  return std::make_unique<TJobPipeline>(std::move(parts));
}

// No store in this build, so no central one either.
std::unique_ptr<TCentralLink> LinkToCentral(const TJobPipeline&, TBeatSource, TSay,
                                            results::TRollout) {
  return nullptr;
}

}  // namespace kiv::station
