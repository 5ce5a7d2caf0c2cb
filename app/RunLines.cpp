/*
 * Puts the outcome of a firmware update into sentences for the user, one string per line, with the
 * verdict choosing which facts are told and missing facts leaving their line out.
 */
#include "RunLines.h"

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

}  // namespace kiv
