#include "HistoryCommand.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <tuple>
#include <variant>

#include "Central.h"
#include "Export.h"
#include "FileSystem.h"
#include "Format.h"
#include "HtmlReport.h"
#include "IniFile.h"
#include "MakePipeline.h"
#include "Options.h"
#include "ProgramFolder.h"
#include "Recorder.h"
#include "RecorderThread.h"
#include "ReportFile.h"
#include "ReportJson.h"
#include "RunJson.h"
#include "Signals.h"
#include "Spool.h"
#include "Store.h"
#include "Terminal.h"

namespace kiv::cli {

using namespace kiv::results;

namespace {

// The verdicts' names live with the verdicts; the help lists them from there.
std::string VerdictHelp() {
  return "  V is one of " + VerdictWords() + ", in any case.\n";
}

// An argument as a POSIX shell reads it back: quoted unless it holds only characters no shell
// treats apart.
std::string ShellWord(const std::string& word) {
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789_./:=@%+,-") == std::string::npos;
  if (plain) return word;
  std::string quoted = "'";
  for (const char c : word)
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The history command that lists the runs of the report's selection.
std::string HistoryOfSelection(const options::THistoryCommand& h) {
  std::string line = "kivprog history";
  for (const auto& [name, value] :
       {std::pair{"--serial", &h.Serial}, std::pair{"--station", &h.Station},
        std::pair{"--operator", &h.Operator}, std::pair{"--order", &h.Order},
        std::pair{"--port", &h.Port}, std::pair{"--db", &h.Db}})
    if (*value) line += std::string(" ") + name + " " + ShellWord(**value);
  for (const auto& [name, date] : {std::pair{"--since", &h.Since}, std::pair{"--until", &h.Until}})
    if (*date) line += std::string(" ") + name + " " + ShellWord((*date)->Text);
  if (h.Job) line += std::string(" --job ") + JobName(*h.Job);
  if (!h.Verdicts.empty()) {
    std::string words;
    for (const TVerdict verdict : h.Verdicts)
      words += (words.empty() ? "" : ",") + std::string(VerdictName(verdict));
    line += " --verdict " + ShellWord(words);
  }
  return line;
}

}  // namespace

// A link or another spelling of the path is found by the file's identity; a sidecar not there yet
// by its place, its folder resolved.
bool IsTheStore(const std::string& target, const std::string& location) {
  namespace fs = std::filesystem;
  if (target == "-" || location.empty() || TStore::IsPostgresUri(location)) return false;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const fs::path file = location + suffix;
    std::error_code ec;
    if (fs::equivalent(target, file, ec)) return true;
    ec.clear();
    const fs::path a = fs::weakly_canonical(target, ec);
    if (ec) continue;
    const fs::path b = fs::weakly_canonical(file, ec);
    if (!ec && a == b) return true;
  }
  return false;
}

bool IsHistoryCommand(const std::string& command) {
  return command == "history" || command == "report";
}

std::string ResultsLocation(const std::optional<std::string>& dbOption) {
  return station::StoreLocation(dbOption);
}

std::string SpoolLocation() {
  return SpoolPath(station::WorkbenchSettingsFile());
}

int SyncCommand(const std::vector<std::string>& args) {
  const auto parsed = options::ParseSyncCommand(args);
  if (const auto* done = std::get_if<options::TExit>(&parsed)) return done->Status;
  const std::string central = ResultsLocation(std::get<options::TSyncCommand>(parsed).Db);
  const std::string spool = SpoolLocation();
  // As the run commands (the server itself is asked only once there is something to forward).
  if (TStore::IsPostgresUri(central))
    if (const auto why = TStore::Unusable(central))
      return options::UsageError(options::Cmd::Sync, *why);
  if (!std::filesystem::exists(spool)) {
    std::cout << "0 runs forwarded, none waiting\n";
    return Exit::Ok;
  }
  if (!TStore::IsPostgresUri(central))
    return options::UsageError(options::Cmd::Sync,
                               "the spool is forwarded to a postgresql:// database, not to " +
                                   (central.empty() ? std::string("''") : central));
  std::unique_ptr<TStore> from;
  try {
    from = TStore::Open(spool, ForwarderOptions({.BusyTimeoutMs = 2000}));
  } catch (const EWrongKind& e) {
    std::cerr << "kivprog: the spool " << spool << ": " << e.what() << "\n";
    return Exit::Usage;
  } catch (const std::exception& e) {
    std::cerr << "kivprog: the spool " << spool << ": " << e.what() << "\n";
    return Exit::Failed;
  }
  // Only the runs meant for this store go to it; the server is not even asked when none waits.
  const std::string destination = TStore::Destination(central);
  TForwarded done;
  try {
    if (const std::int64_t claimed = from->Claim(destination))
      std::cerr << "kivprog: " << ClaimedLine(spool, central, claimed) << "\n";
    done = WhatWaits(*from, destination);
    if (done.Left > 0) {
      std::unique_ptr<TStore> to = TStore::Open(central);
      done = ForwardSpool(*from, *to, destination, StopRequested);
    }
  } catch (const std::exception& e) {
    done.Failure = e.what();
    try {
      const TForwarded waiting = WhatWaits(*from, destination);
      done.Left = waiting.Left;
      done.Elsewhere = waiting.Elsewhere;
    } catch (const std::exception&) {
    }
  }
  std::cout << done.Forwarded << (done.Forwarded == 1 ? " run" : " runs") << " forwarded to "
            << TStore::Describe(central) << ", " << done.Left << " waiting\n";
  // Taken out of the spool but not forwarded by this call: each kind said once.
  if (done.Repeats > 0)
    std::cerr << "kivprog: " << done.Repeats << (done.Repeats == 1 ? " run was" : " runs were")
              << " in " << TStore::Describe(central)
              << " already (another forwarder's, or one cut short): kept once\n";
  for (const std::string& runId : done.Conflicts)
    std::cerr << "kivprog: " << ConflictLine(central, runId) << "\n";
  for (const auto& [to, runs] : done.Elsewhere)
    std::cerr << "kivprog: " << ElsewhereLine(spool, to, runs) << "\n";
  if (done.Failure)
    std::cerr << "kivprog: " << SpoolFailureLine(spool, central, *done.Failure) << "\n";
  return done.Left == 0 && done.Elsewhere.empty() ? Exit::Ok : Exit::Failed;
}

int HistoryCommand(const std::vector<std::string>& args) {
  const auto parsed = options::ParseHistoryCommand(args, std::cout, std::cerr, VerdictHelp());
  if (const auto* done = std::get_if<options::TExit>(&parsed)) return done->Status;
  const options::THistoryCommand& h = std::get<options::THistoryCommand>(parsed);
  const bool report = h.Command == options::Cmd::Report;
  const options::TCommands command = report ? options::Cmd::Report : options::Cmd::History;
  const auto usage = [command](const std::string& why) {
    return options::UsageError(command, why);
  };

  // The filters in the words the report's heading shows.
  TFilter filter;
  std::vector<std::string> selection;
  for (const auto& [name, given, chosen] : {std::tuple{"serial", &h.Serial, &filter.Serial},
                                            std::tuple{"operator", &h.Operator, &filter.Operator},
                                            std::tuple{"order", &h.Order, &filter.Order}}) {
    if (!*given) continue;
    *chosen = **given;
    selection.push_back(std::string(name) + " " + **given);
  }
  for (const auto& [name, given, chosen] : {std::tuple{"since", &h.Since, &filter.SinceMs},
                                            std::tuple{"until", &h.Until, &filter.UntilMs}}) {
    if (!*given) continue;
    *chosen = (*given)->Ms;
    selection.push_back(std::string(name) + " " + (*given)->Text);
  }
  if (!h.Verdicts.empty()) {
    std::string words;
    for (const TVerdict verdict : h.Verdicts)
      words += (words.empty() ? "" : ",") + std::string(VerdictName(verdict));
    filter.Verdicts = h.Verdicts;
    selection.push_back("verdict " + words);
  }
  if (h.Job) {
    filter.Job = *h.Job;
    selection.push_back(std::string(JobName(*h.Job)) + " runs");
  }
  if (h.Station) {
    filter.Station = *h.Station;
    selection.push_back("station " + *h.Station);
  }
  if (h.Port) {
    filter.Port = *h.Port;
    selection.push_back("port " + *h.Port);
  }
  if (h.Limit) filter.Limit = *h.Limit;
  const options::TFormat format = h.Format;
  using options::TFormat;
  const bool readings = h.Readings;
  const std::optional<std::string>& db = h.Db;
  const std::string output = h.Output.value_or("");
  const std::string outputOption(h.OutputOption);

  station::WarnOfPasswordOnCommandLine(
      db, [](const std::string& line) { std::cerr << "kivprog: " << line << "\n"; });
  if (h.Pending) filter.OldestFirst = true;
  const std::string location = h.Pending ? SpoolLocation() : ResultsLocation(db);
  if (location.empty()) return usage("no database: recording is off (--db '' or an empty setting)");
  // The report's file is checked before the store is read: HTML written over the store would
  // destroy every run in it.
  std::optional<TReportFile> reportFile;
  if (report) {
    if (IsTheStore(output, location))
      return usage(outputOption + " " + output + " is the store of results itself (" +
                   TStore::Describe(location) + ")");
    reportFile.emplace(output);
    if (const auto why = reportFile->Check())
      return usage("cannot write the report to " + output + ": " + *why);
  }
  std::vector<TRunRecord> runs;
  TSummary summary;
  try {
    // Nothing was ever spooled: nothing waits.
    if (h.Pending && !std::filesystem::exists(location)) throw std::logic_error("");
    // Lists and CSV rows name the failed lines only; the rest needs every pin and reading. The
    // report reads what the database counted, never every run.
    const TDetail detail = readings || format == TFormat::Json || format == TFormat::Junit
                               ? TDetail::All
                               : TDetail::FailedPins;
    // The first opening of a store made by an older version adds up its readings: said every
    // tenth of the way, so a long wait is seen to move.
    int told = -1;
    const auto progress = [&told](std::int64_t done, std::int64_t all) {
      const int tenth = all > 0 ? int(10 * done / all) : 10;
      if (tenth == told) return;
      told = tenth;
      std::cerr << "kivprog: adding up the readings of the runs stored before: " << done << " of "
                << all << " runs\n";
    };
    const auto store =
        TStore::Open(location, {.BusyTimeoutMs = 2000,
                                .Create = false,
                                .ReadOnly = true,
                                .Kind = h.Pending ? TStoreKind::Spool : TStoreKind::Results,
                                .Progress = progress});
    if (report)
      summary = store->Summarise(filter, {.ChartRuns = h.SubgroupRuns});
    else
      runs = store->Query(filter, detail);
  } catch (const std::logic_error&) {
  } catch (const std::exception& e) {
    std::cerr << "kivprog: " << TStore::Describe(location) << ": " << e.what() << "\n";
    return Exit::Failed;
  }

  if (report) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::string words;
    for (const std::string& s : selection)
      words += (words.empty() ? "" : ", ") + s;
    const std::string selected = words.empty() ? "all runs" : words;
    std::string text;
    if (format == TFormat::Json) {
      text = JsonText(ReportObject(summary, selected, now), 2) + "\n";
    } else {
      // A central store's report names its stations as their heartbeats tell them; a store
      // without the fleet's tables has none to name.
      std::optional<std::vector<TFleetStation>> stations;
      if (TStore::IsPostgresUri(location)) {
        try {
          stations = TCentral::Open(location, false)->Fleet();
        } catch (const std::exception&) {
        }
      }
      std::ostringstream out;
      WriteHtmlReport(out, summary, selected, now, HistoryOfSelection(h),
                      stations ? &*stations : nullptr);
      text = std::move(out).str();
    }
    // Through a temporary file renamed over the name: a reader finds the earlier report or this
    // one, whole.
    if (const auto why = reportFile->Write(text)) {
      std::cerr << "kivprog: cannot write the report to " << output << ": " << *why << "\n";
      return Exit::Failed;
    }
    // Standard output carries the report alone.
    if (output == "-") return Exit::Ok;
    // Said in full: a relative name is read against a folder the reader may not know.
    std::error_code ec;
    const std::filesystem::path written = std::filesystem::absolute(output, ec);
    std::cout << "report written to " << TerminalText(ec ? output : written.string()) << "\n";
    return std::cout.flush() ? Exit::Ok : Exit::Failed;
  }
  std::ios::sync_with_stdio(false);
  if (format == TFormat::Csv)
    readings ? WriteReadingsCsv(std::cout, runs) : WriteCsv(std::cout, runs);
  else if (format == TFormat::Json)
    WriteJsonLines(std::cout, runs);
  else if (format == TFormat::Junit)
    WriteJUnit(std::cout, runs);
  else {
    // Fitted only where a person reads it: a file or a pipe gets every column as it was.
    WriteTable(std::cout, runs, h.Local, h.Wide ? std::nullopt : TerminalColumns(stdout),
               h.Pending);
    if (!runs.empty()) WriteTotals(std::cout, runs);
  }
  std::cout.flush();
  return std::cout ? Exit::Ok : Exit::Failed;
}

}  // namespace kiv::cli
