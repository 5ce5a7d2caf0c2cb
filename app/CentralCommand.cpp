#include "CentralCommand.h"

#include <algorithm>
#include <iostream>
#include <nlohmann/json.hpp>

#include "Bundle.h"
#include "Central.h"
#include "ExitStatus.h"
#include "Export.h"
#include "Format.h"
#include "HistoryCommand.h"
#include "MakePipeline.h"
#include "Options.h"
#include "Record.h"

namespace kiv::cli {

namespace {

using namespace kiv::results;

// Characters, as a terminal's columns count them for the texts shown here.
std::size_t Utf8Width(const std::string& text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Columns padded to their widest cell, two blanks apart; every cell shown as a terminal may show
// it (a station names itself).
void PrintTable(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> width;
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.size(); ++i) {
      width.resize(std::max(width.size(), row.size()));
      width[i] = std::max(width[i], Utf8Width(row[i]));
    }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i)
      line += row[i] + (i + 1 < row.size() ? std::string(width[i] - Utf8Width(row[i]) + 2, ' ')
                                           : std::string());
    std::cout << line << "\n";
  }
}

std::string Cell(const std::string& text) {
  return text.empty() ? std::string("-") : TerminalText(text);
}

std::string BundleCell(const std::string& name, std::int64_t version, const std::string& sha) {
  if (name.empty() && version == 0) return "-";
  std::string cell = TerminalText(BundleNameAndVersion(name, version));
  if (!sha.empty()) cell += " " + TerminalText(sha.substr(0, 12));
  return cell;
}

// The central store a command reads: --db, else the settings' store, which must be a server's.
struct TCentralPlace {
  std::string Location;
  std::optional<int> Refused;  // the exit status when there is none
};

TCentralPlace CentralPlace(options::TCommands command, const std::optional<std::string>& db) {
  station::WarnOfPasswordOnCommandLine(
      db, [](const std::string& line) { std::cerr << "kivprog: " << line << "\n"; });
  const std::string location = ResultsLocation(db);
  if (location.empty())
    return {location, options::UsageError(command, "no central store: --db URI names one")};
  if (!TStore::IsPostgresUri(location))
    return {location,
            options::UsageError(command, "the fleet shares a PostgreSQL store; " +
                                             TStore::Describe(location) + " is one station's")};
  return {location, std::nullopt};
}

int StoreFailed(const std::string& location, const std::exception& e,
                const char* what = "cannot be read") {
  std::cerr << "kivprog: " << TStore::Describe(location) << " " << what << ": "
            << TerminalText(TStore::Scrub(e.what(), location)) << "\n";
  return Exit::Failed;
}

nlohmann::json AuditJson(const TAuditRow& r) {
  return {{"seq", r.Seq},           {"at", IsoTime(r.AtMs)}, {"kind", r.Kind},
          {"station", r.Station},   {"group", r.Group},      {"bundle", r.Bundle},
          {"version", r.Version},   {"sha256", r.Sha256},    {"detail", r.Detail},
          {"dbUser", r.DbUser},     {"dbHost", r.DbHost},    {"clientHost", r.ClientHost},
          {"prevHash", r.PrevHash}, {"rowHash", r.RowHash}};
}

nlohmann::json FleetJson(const TFleetStation& s) {
  const THeartbeat& b = s.Beat;
  nlohmann::json j = {{"station", b.Station},
                      {"state", StateWord(s.State)},
                      {"lastBeat", IsoTime(s.AtMs)},
                      {"silentMs", s.SilentMs},
                      {"host", b.Host},
                      {"programVersion", b.ProgramVersion},
                      {"group", b.Group},
                      {"bundle", b.Bundle},
                      {"bundleVersion", b.BundleVersion},
                      {"programmersPlugged", b.Plugged},
                      {"lanesBusy", b.Busy},
                      {"spoolBacklog", nullptr},
                      {"lastRunId", b.LastRunId},
                      {"lastVerdict", b.LastVerdict},
                      {"lastRun", nullptr},
                      {"startedAt", IsoTime(b.StartedMs)},
                      {"dbUser", s.DbUser}};
  if (b.Backlog) j["spoolBacklog"] = *b.Backlog;
  if (b.LastRunMs) j["lastRun"] = IsoTime(*b.LastRunMs);
  return j;
}

std::string Ago(std::int64_t ms) {
  const std::int64_t s = ms / 1000;
  if (s < 120) return std::to_string(s) + " s ago";
  if (s < 7200) return std::to_string(s / 60) + " min ago";
  if (s < 172800) return std::to_string(s / 3600) + " h ago";
  return std::to_string(s / 86400) + " days ago";
}

}  // namespace

int AuditCommand(const std::vector<std::string>& args) {
  using options::Cmd::Audit;
  const auto parsed = options::ParseAuditCommand(args);
  if (const auto* done = std::get_if<options::TExit>(&parsed)) return done->Status;
  const options::TAuditCommand& a = std::get<options::TAuditCommand>(parsed);
  const bool verify = a.Verify;
  TAuditFilter filter;
  filter.Station = a.Station;
  filter.Group = a.Group;
  if (a.Kind) filter.Kind = std::string(AuditKindWord(*a.Kind));
  if (a.Since) filter.SinceMs = a.Since->Ms;
  if (a.Until) filter.UntilMs = a.Until->Ms;
  filter.Limit = a.Limit;
  const bool json = a.Format == options::TFormat::Json;
  const TCentralPlace place = CentralPlace(Audit, a.Db);
  if (place.Refused) return *place.Refused;
  try {
    auto central = TCentral::Open(place.Location);
    if (verify) {
      const TChainCheck chain = central->VerifyAudit();
      if (!chain.Holds()) {
        std::cerr << "kivprog: the audit's chain is broken at " << TerminalText(chain.Why()) << " ("
                  << chain.Rows() << " rows before it hold)\n";
        return Exit::ErrorsFound;
      }
      std::cout << "the audit's chain holds: " << chain.Rows() << " rows";
      if (chain.Rows() > 0)
        std::cout << ", the newest row " << chain.HeadSeq() << " with hash " << chain.HeadHash();
      std::cout << "\n";
      return Exit::Ok;
    }
    const auto rows = central->Audit(filter);
    if (json) {
      for (const TAuditRow& r : rows)
        std::cout << AuditJson(r).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                  << "\n";
      return Exit::Ok;
    }
    std::vector<std::vector<std::string>> table = {
        {"SEQ", "WRITTEN (UTC)", "KIND", "STATION", "GROUP", "BUNDLE", "WHO", "DETAIL"}};
    for (const TAuditRow& r : rows)
      table.push_back({std::to_string(r.Seq), IsoTime(r.AtMs), Cell(r.Kind), Cell(r.Station),
                       Cell(r.Group), BundleCell(r.Bundle, r.Version, r.Sha256),
                       TerminalText(r.DbUser + "@" + r.DbHost) +
                           (r.ClientHost.empty() ? "" : " (" + TerminalText(r.ClientHost) + ")"),
                       Cell(r.Detail)});
    PrintTable(table);
    std::cout << "rows " << rows.size() << "\n";
    return Exit::Ok;
  } catch (const std::exception& e) {
    return StoreFailed(place.Location, e);
  }
}

int FleetCommand(const std::vector<std::string>& args) {
  using options::Cmd::Fleet;
  const auto parsed = options::ParseFleetCommand(args);
  if (const auto* done = std::get_if<options::TExit>(&parsed)) return done->Status;
  const options::TFleetCommand& f = std::get<options::TFleetCommand>(parsed);
  const TCentralPlace place = CentralPlace(Fleet, f.Db);
  if (place.Refused) return *place.Refused;
  try {
    if (f.Prune) {
      const std::int64_t deleted = TCentral::Open(place.Location)->PruneBeats();
      std::cout << "deleted " << deleted << " beat" << (deleted == 1 ? "" : "s")
                << " older than a day; each station's newest kept\n";
      return Exit::Ok;
    }
    const auto stations = TCentral::Open(place.Location)->Fleet();
    if (f.Format == options::TFormat::Json) {
      for (const TFleetStation& s : stations)
        std::cout << FleetJson(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                  << "\n";
      return Exit::Ok;
    }
    std::vector<std::vector<std::string>> table = {{"STATION", "STATE", "LAST BEAT", "HOST",
                                                    "VERSION", "GROUP", "BUNDLE", "PLUGGED", "BUSY",
                                                    "SPOOL", "LAST RUN"}};
    std::size_t counts[3] = {};
    for (const TFleetStation& s : stations) {
      const THeartbeat& b = s.Beat;
      ++counts[static_cast<int>(s.State)];
      table.push_back({Cell(b.Station), std::string(StateWord(s.State)), Ago(s.SilentMs),
                       Cell(b.Host), Cell(b.ProgramVersion), Cell(b.Group),
                       BundleCell(b.Bundle, b.BundleVersion, ""), std::to_string(b.Plugged),
                       std::to_string(b.Busy), b.Backlog ? std::to_string(*b.Backlog) : "-",
                       b.LastRunMs ? IsoTime(*b.LastRunMs) + " " + Cell(b.LastVerdict) : "-"});
    }
    PrintTable(table);
    std::cout << "stations " << stations.size() << ": alive " << counts[0] << ", stale "
              << counts[1] << ", gone " << counts[2] << "\n";
    return Exit::Ok;
  } catch (const std::exception& e) {
    return StoreFailed(place.Location, e);
  }
}

int BundlePublishCommand(const std::vector<std::string>& args) {
  using options::Cmd::BundlePublish;
  const auto parsed = options::ParseBundlePublishCommand(args);
  if (const auto* done = std::get_if<options::TExit>(&parsed)) return done->Status;
  const options::TBundlePublishCommand& p = std::get<options::TBundlePublishCommand>(parsed);
  const std::string& path = p.File;
  const auto bytes = fleet::ReadSmallFile(path, fleet::MaxBundleBytes);
  if (const auto* why = std::get_if<fleet::TWhy>(&bytes))
    return options::UsageError(BundlePublish, TerminalText(path) + ": " + why->Text);
  const auto read = fleet::ReadBundle(std::get<std::string>(bytes));
  if (const auto* why = std::get_if<fleet::TWhy>(&read))
    return options::UsageError(BundlePublish, TerminalText(path) + ": " + why->Text);
  const fleet::TBundleFile& file = std::get<fleet::TBundleFile>(read);
  if (!file.Signature)
    return options::UsageError(BundlePublish,
                               TerminalText(path) +
                                   " is not signed: stations take only signed bundles "
                                   "('kivprog bundle sign --key FILE' signs it)");
  const std::string &group = p.Group, &canary = p.Canary;
  const TCentralPlace place = CentralPlace(BundlePublish, p.Db);
  if (place.Refused) return *place.Refused;
  try {
    const TRelease r = TCentral::Open(place.Location)
                           ->Publish(group, file.Bundle.Name, file.Bundle.Version, file.Sha256,
                                     std::get<std::string>(bytes), canary);
    std::cout << "published " << TerminalText(r.Name) << " version " << r.Version << " ("
              << r.Sha256 << ") for the group " << TerminalText(group) << " to "
              << (canary.empty() ? std::string("all of it") : "the canary " + TerminalText(canary))
              << "\n";
    return Exit::Ok;
  } catch (const std::exception& e) {
    return StoreFailed(place.Location, e, "cannot take it");
  }
}

int BundlePromoteCommand(const std::vector<std::string>& args) {
  using options::Cmd::BundlePromote;
  const auto parsed = options::ParseBundlePromoteCommand(args);
  if (const auto* done = std::get_if<options::TExit>(&parsed)) return done->Status;
  const options::TBundlePromoteCommand& p = std::get<options::TBundlePromoteCommand>(parsed);
  const std::string& group = p.Group;
  const TCentralPlace place = CentralPlace(BundlePromote, p.Db);
  if (place.Refused) return *place.Refused;
  try {
    const TRelease r = TCentral::Open(place.Location)->Promote(group, p.Version);
    std::cout << "promoted " << TerminalText(r.Name) << " version " << r.Version
              << " to the whole group " << TerminalText(group) << "\n";
    return Exit::Ok;
  } catch (const std::exception& e) {
    return StoreFailed(place.Location, e, "cannot take it");
  }
}

int BundleStatusCommand(const std::vector<std::string>& args) {
  using options::Cmd::BundleStatus;
  const auto parsed = options::ParseBundleStatusCommand(args);
  if (const auto* done = std::get_if<options::TExit>(&parsed)) return done->Status;
  const TCentralPlace place =
      CentralPlace(BundleStatus, std::get<options::TBundleStatusCommand>(parsed).Db);
  if (place.Refused) return *place.Refused;
  try {
    auto central = TCentral::Open(place.Location);
    const auto releases = central->Releases();
    const auto stations = central->Fleet();
    std::vector<std::string> groups;
    for (const TRelease& r : releases)
      if (std::find(groups.begin(), groups.end(), r.Group) == groups.end())
        groups.push_back(r.Group);
    for (const TFleetStation& s : stations)
      if (std::find(groups.begin(), groups.end(), s.Beat.Group) == groups.end())
        groups.push_back(s.Beat.Group);
    std::sort(groups.begin(), groups.end());
    for (const std::string& group : groups) {
      std::cout << (group.empty() ? std::string("stations of no group") : "group " + Cell(group))
                << "\n";
      std::vector<std::vector<std::string>> table = {
          {"  RELEASED (UTC)", "VERSION", "NAME", "SHA256", "TO", "BY"}};
      int shown = 0;
      for (const TRelease& r : releases)
        if (r.Group == group && shown++ < 10)
          table.push_back({"  " + IsoTime(r.AtMs), std::to_string(r.Version), Cell(r.Name),
                           Cell(r.Sha256.substr(0, 12)),
                           r.Station.empty() ? "all" : "canary " + Cell(r.Station),
                           Cell(r.DbUser)});
      if (table.size() > 1) PrintTable(table);
      table = {{"  STATION", "STATE", "RUNS", "RELEASED TO IT", "UP TO DATE"}};
      for (const TFleetStation& s : stations) {
        if (s.Beat.Group != group) continue;
        const auto meant =
            group.empty() ? std::nullopt : central->ReleaseFor(group, s.Beat.Station);
        const bool current =
            meant && meant->Version == s.Beat.BundleVersion && meant->Name == s.Beat.Bundle;
        table.push_back({"  " + Cell(s.Beat.Station), std::string(StateWord(s.State)),
                         BundleCell(s.Beat.Bundle, s.Beat.BundleVersion, ""),
                         meant ? BundleCell(meant->Name, meant->Version, "") : "-",
                         !meant    ? "-"
                         : current ? "yes"
                                   : "no"});
      }
      if (table.size() > 1) PrintTable(table);
    }
    if (groups.empty()) std::cout << "nothing published, no station beats\n";
    return Exit::Ok;
  } catch (const std::exception& e) {
    return StoreFailed(place.Location, e);
  }
}

}  // namespace kiv::cli
