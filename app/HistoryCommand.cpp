#include "HistoryCommand.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "Export.h"
#include "FileSystem.h"
#include "HtmlReport.h"
#include "IniFile.h"
#include "ProgramFolder.h"
#include "Recorder.h"
#include "Store.h"

namespace kiv::cli {

using namespace kiv::results;

const char* const HistoryUsage =
    "       kivprog history [--serial S] [--since DATE] [--until DATE] [--verdict V[,V...]]\n"
    "                       [--job test|update] [--format table|csv|json|junit] [--readings]\n"
    "                       [--db PATH|URI]\n"
    "       kivprog report --html FILE [--serial S] [--since DATE] [--until DATE]\n"
    "                      [--verdict V[,V...]] [--job test|update] [--db PATH|URI]\n";

namespace {

constexpr int ExitOk = 0;
constexpr int ExitStore = 2;
constexpr int ExitUsage = 64;

const char* const Details =
    "\n"
    "  history     the stored runs, newest first: a table, CSV (one row per run, or with\n"
    "              --readings one per reading), JSON lines or JUnit XML\n"
    "  report      one HTML file with charts of the selected runs\n"
    "\n"
    "  DATE        YYYY-MM-DD (UTC, the whole day) or YYYY-MM-DDTHH:MM:SSZ\n"
    "  V           passed, errors-found, written, up-to-date, failed, interrupted\n"
    "  --db        a database file or a postgresql:// URI; default: [RESULTS] Database in\n"
    "              Kiv-Tool.ini, else Kiv-Results.db beside Kiv-Tool.ini\n";

int Usage(const std::string& why) {
  std::cerr << "kivprog: " << why << "\nusage:" << (HistoryUsage + 6) << Details;
  return ExitUsage;
}

std::vector<std::string> Split(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');)
    out.push_back(item);
  return out;
}

}  // namespace

bool IsHistoryCommand(const std::string& command) {
  return command == "history" || command == "report";
}

std::string ResultsLocation(const std::optional<std::string>& dbOption,
                            const std::string& settingsFile) {
  if (dbOption) return *dbOption;
  // The workbench's settings file: kivprog beside Kiv_Tool_ finds the same store, installed or
  // portable.
  std::string ini = settingsFile;
  if (ini.empty()) {
    const std::filesystem::path exe = files::ExecutablePath();
    ini = SettingsFilePath(
        (exe.empty() ? std::filesystem::path("Kiv_Tool_") : exe.parent_path() / "Kiv_Tool_")
            .string());
  }
  return Location(TIniFile(ini));
}

namespace {

template <class TOutcome>
void Record(const std::optional<std::string>& dbOption, const TOutcome& outcome) {
  TRecorder recorder(ResultsLocation(dbOption));
  if (const auto failure = recorder.Record(outcome)) std::cerr << "kivprog: " << *failure << "\n";
}

}  // namespace

void RecordRun(const std::optional<std::string>& dbOption, const TTestOutcome& outcome) {
  Record(dbOption, outcome);
}

void RecordRun(const std::optional<std::string>& dbOption, const TUpdateOutcome& outcome) {
  Record(dbOption, outcome);
}

int HistoryCommand(const std::vector<std::string>& args) {
  const bool report = args.at(0) == "report";
  if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h")) {
    std::cout << "usage:" << (HistoryUsage + 6) << Details;
    return ExitOk;
  }
  TFilter filter;
  std::string format = "table";
  bool readings = false;
  std::optional<std::string> db, html;
  std::vector<std::string> selection;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    std::optional<std::string> v;
    if (a == "--readings" && !report) {
      readings = true;
      continue;
    }
    const bool known = a == "--serial" || a == "--since" || a == "--until" || a == "--verdict" ||
                       a == "--job" || a == "--db" || (a == "--format" && !report) ||
                       (a == "--html" && report);
    if (!known) return Usage("unknown option " + a);
    if (!(v = value())) return Usage(a + " needs a value");
    if (a == "--serial") {
      filter.Serial = *v;
      selection.push_back("serial " + *v);
    } else if (a == "--since" || a == "--until") {
      const auto ms = ParseDate(*v, a == "--until");
      if (!ms) return Usage(a + " takes YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ, not " + *v);
      (a == "--since" ? filter.SinceMs : filter.UntilMs) = *ms;
      selection.push_back(a.substr(2) + " " + *v);
    } else if (a == "--verdict") {
      for (const std::string& name : Split(*v)) {
        const auto& known = VerdictNames();
        if (std::find(known.begin(), known.end(), name) == known.end())
          return Usage("unknown verdict " + name);
        filter.Verdicts.push_back(name);
      }
      selection.push_back("verdict " + *v);
    } else if (a == "--job") {
      filter.Job = ParseJob(*v);
      if (!filter.Job) return Usage("--job takes test or update");
      selection.push_back(*v + " runs");
    } else if (a == "--format") {
      if (*v != "table" && *v != "csv" && *v != "json" && *v != "junit")
        return Usage("--format takes table, csv, json or junit");
      format = *v;
    } else if (a == "--db") {
      db = *v;
    } else if (a == "--html") {
      html = *v;
    }
  }
  if (report && !html) return Usage("report needs --html FILE");
  if (readings && format != "csv") return Usage("--readings goes with --format csv");
  if (filter.SinceMs && filter.UntilMs && *filter.SinceMs >= *filter.UntilMs)
    return Usage("--since lies after --until");

  const std::string location = ResultsLocation(db);
  if (location.empty()) return Usage("no database: recording is off (--db '' or an empty setting)");
  std::vector<TRunRecord> runs;
  try {
    // Lists and CSV rows name the failed lines only; the rest needs every pin and reading.
    const TDetail detail = report || readings || format == "json" || format == "junit"
                               ? TDetail::All
                               : TDetail::FailedPins;
    runs = TStore::Open(location, {.BusyTimeoutMs = 2000, .Create = false})->Query(filter, detail);
  } catch (const std::exception& e) {
    std::cerr << "kivprog: " << TStore::Describe(location) << ": " << e.what() << "\n";
    return ExitStore;
  }

  if (report) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::string words;
    for (const std::string& s : selection)
      words += (words.empty() ? "" : ", ") + s;
    std::ofstream out(*html, std::ios::binary | std::ios::trunc);
    WriteHtmlReport(out, runs, words.empty() ? "all runs" : words, now);
    out.close();
    if (!out) {
      std::cerr << "kivprog: cannot write the report to " << *html << "\n";
      return ExitStore;
    }
    return ExitOk;
  }
  std::ios::sync_with_stdio(false);
  if (format == "csv")
    readings ? WriteReadingsCsv(std::cout, runs) : WriteCsv(std::cout, runs);
  else if (format == "json")
    WriteJsonLines(std::cout, runs);
  else if (format == "junit")
    WriteJUnit(std::cout, runs);
  else
    WriteTable(std::cout, runs);
  std::cout.flush();
  return std::cout ? ExitOk : ExitStore;
}

}  // namespace kiv::cli
