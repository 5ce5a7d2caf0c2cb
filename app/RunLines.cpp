#include "RunLines.h"

#include <algorithm>
#include <map>
#include <sstream>

#include "Format.h"
#include "Report.h"

namespace kiv {

std::vector<std::string> UpdateLines(const TUpdateOutcome& outcome) {
  std::vector<std::string> lines;
  const std::string carried = VersionText(outcome.CarriedVersion);
  switch (outcome.Verdict) {
    case TUpdateVerdict::Written:
      // Going back to older firmware is told first, ahead of the plain before-and-after line, so a
      // run from version 5 to a carried 3 can yield both lines. An unknown earlier version skips
      // both.
      if (outcome.VersionBefore && *outcome.VersionBefore > outcome.CarriedVersion)
        lines.push_back("the programmer ran " + VersionText(*outcome.VersionBefore) +
                        ", newer than the image's " + carried +
                        ", and was written back to the "
                        "older " +
                        carried + " (--no-downgrade leaves it as it is)");
      if (outcome.VersionBefore && outcome.VersionAfter)
        lines.push_back("firmware " + VersionText(*outcome.VersionBefore) + " -> " +
                        VersionText(*outcome.VersionAfter) +
                        (outcome.Forced ? " (written although equal: --force)" : ""));
      break;
    case TUpdateVerdict::UpToDate:
      lines.push_back("firmware " + carried + ", the carried version: nothing written");
      break;
    case TUpdateVerdict::NewerKept:
      lines.push_back("firmware " + VersionText(outcome.VersionBefore.value_or(0)) +
                      ", newer than the image's " + carried +
                      ": left as it is, nothing written (--no-downgrade)");
      break;
    case TUpdateVerdict::Interrupted:
      // With no block written there is nothing to say about the boot loader, so the list stays
      // empty; 12 of 40 blocks gives one line.
      if (outcome.BlocksWritten > 0)
        lines.push_back("stopped after " + std::to_string(outcome.BlocksWritten) + " of " +
                        std::to_string(outcome.BlocksTotal) +
                        " blocks; the programmer waits in its boot loader: run the update again");
      break;
    case TUpdateVerdict::Failed:
      break;
  }
  return lines;
}

std::string StationSummaryText(const station::TStationSummary& s, station::TLanguage language) {
  using station::Say;
  std::ostringstream out;
  using T = station::TStationText;
  out << Say(language, T::SummaryTotals,
             {std::to_string(s.All.Runs), std::to_string(s.All.Passed),
              std::to_string(s.All.Failed), std::to_string(s.All.Errors)})
      << "\n";
  if (s.BySerial.empty()) return out.str();
  const std::string serialHead = Say(language, T::ColumnSerial);
  std::size_t width = DisplayColumns(serialHead);
  std::map<std::string, station::TStationSummary::TCounts> shown;
  for (const auto& [serial, counts] : s.BySerial) {
    const std::string name = serial.empty() ? std::string("---") : TerminalText(serial);
    shown[name] = counts;
    width = std::max(width, DisplayColumns(name));
  }
  // A column as wide as its head and at least eight; a cell padded to it.
  const auto pad = [](const std::string& text, std::size_t columns) {
    const std::size_t used = DisplayColumns(text);
    return text + std::string(used < columns ? columns - used : 1, ' ');
  };
  std::vector<std::size_t> columns;
  std::string head = pad(serialHead, width + 2);
  for (T column : {T::ColumnRuns, T::ColumnPassed, T::ColumnFailed, T::ColumnErrors}) {
    const std::string name = Say(language, column);
    columns.push_back(std::max<std::size_t>(8, DisplayColumns(name) + 2));
    head += column == T::ColumnErrors ? name : pad(name, columns.back());
  }
  out << head << "\n";
  for (const auto& [name, c] : shown)
    out << pad(name, width + 2) << pad(std::to_string(c.Runs), columns[0])
        << pad(std::to_string(c.Passed), columns[1]) << pad(std::to_string(c.Failed), columns[2])
        << c.Errors << "\n";
  return out.str();
}

}  // namespace kiv
