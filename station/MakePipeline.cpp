#include "MakePipeline.h"

#include "Heartbeat.h"
#include "IniFile.h"
#include "Recorder.h"
#include "RecorderThread.h"
#include "Rfc2217Line.h"
#include "RunIdentity.h"
#include "Spool.h"
#include "Store.h"
#include "StoreCounts.h"

namespace kiv::station {

std::string StoreLocation(const std::optional<std::string>& db, const std::string& settingsFile) {
  if (db) return *db;
  return results::Location(TIniFile(settingsFile.empty() ? WorkbenchSettingsFile() : settingsFile));
}

std::unique_ptr<TCountSource> TodayCounts(const TJobPipeline& pipeline,
                                          const std::string& settingsFile,
                                          std::optional<std::string>* problem) {
  if (pipeline.StoreLocation().empty()) return std::make_unique<TMemoryCounts>();
  const std::string& station = pipeline.Identity().Station;
  auto counts = std::make_unique<results::TStoreCounts>(
      pipeline.StoreLocation(), station.empty() ? results::HostName() : station, NowUtcMs,
      results::SpoolPath(settingsFile.empty() ? WorkbenchSettingsFile() : settingsFile));
  if (problem) *problem = counts->Problem();
  return counts;
}

void WarnOfPasswordOnCommandLine(const std::optional<std::string>& db, const TSay& say) {
  if (!db || !say || results::TStore::Secrets(*db).Hidden.empty()) return;
  say("the password in --db can be read by every user of this machine (ps); keep it in libpq's "
      "password file (~/.pgpass), in PGPASSWORD or in the settings file instead");
}

std::unique_ptr<TJobPipeline> MakeJobPipeline(TPipelineSetup setup) {
  if (setup.SettingsFile.empty()) setup.SettingsFile = WorkbenchSettingsFile();
  const TIniFile settings(setup.SettingsFile);
  // The certificate authorities of the serial servers, for the ports this program opens.
  SetRemoteCaFile(settings.ReadString(RemoteSection, "CaFile", ""));
  WarnOfPasswordOnCommandLine(setup.Db, setup.Say);
  TPipelineParts parts;
  parts.StoreLocation = setup.Db ? *setup.Db : results::Location(settings);
  parts.RecordRequired = setup.RequireRecord || results::RequireRecordSetting(settings);
  // A value of the settings that names nobody is left out and said once, as the pipeline is made.
  std::vector<std::string> problems;
  parts.Identity = IdentityFrom(settings, setup.Identity, &problems);
  if (setup.Say)
    for (const std::string& line : problems)
      setup.Say(line);
  parts.Say = setup.Say;
  if (!parts.StoreLocation.empty()) {
    auto keeper = std::make_unique<results::TRecorderThread>(
        parts.StoreLocation, setup.Say, results::OwnStoreOptions(setup.SettingsFile),
        results::TRunContext{}, results::SpoolPath(setup.SettingsFile));
    if (setup.SayOnlySpooled) keeper->SayWhenOnlySpooled(setup.SayOnlySpooled);
    if (setup.EndWaiting) keeper->EndWaitingWhen(setup.EndWaiting);
    parts.Keeper = std::move(keeper);
  }
  return std::make_unique<TJobPipeline>(std::move(parts));
}

namespace {

class TBeatingLink final : public TCentralLink {
 public:
  TBeatingLink(const std::string& location, TBeatSource source, TSay say, results::TRollout rollout)
      : Thread(location, std::move(source), std::move(say), results::THeartbeatThread::Interval,
               std::move(rollout)) {}
  void Audit(const results::TAuditEntry& entry, std::function<void()> written) override {
    Thread.Audit(entry, std::move(written));
  }

 private:
  results::THeartbeatThread Thread;
};

}  // namespace

std::unique_ptr<TCentralLink> LinkToCentral(const TJobPipeline& pipeline, TBeatSource source,
                                            TSay say, results::TRollout rollout) {
  if (!results::TStore::IsPostgresUri(pipeline.StoreLocation())) return nullptr;
  return std::make_unique<TBeatingLink>(pipeline.StoreLocation(), std::move(source), std::move(say),
                                        std::move(rollout));
}

}  // namespace kiv::station
