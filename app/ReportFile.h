#pragma once

#include <optional>
#include <string>

namespace kiv::cli {

// Where a report goes: "-" for standard output, or a file. A file is replaced in one step, so a
// reader sees the earlier report or this run's, never half of one; and an earlier report is
// taken away before the run starts, so a run that never gets to write its own cannot leave one
// behind that reads as if it were this run's.
class TReportFile {
 public:
  explicit TReportFile(std::string target);
  ~TReportFile();
  TReportFile(const TReportFile&) = delete;
  TReportFile& operator=(const TReportFile&) = delete;

  const std::string& Target() const { return Path; }

  // Before the run: whether a report can be written there (the folder exists and takes new
  // files; a device or FIFO takes writes). nullopt when it can, else the reason in words.
  std::optional<std::string> Check() const;

  // Before the run, after Check: removes an earlier report at the target. Returns the reason
  // when one is there and cannot be removed.
  std::optional<std::string> RemoveEarlier() const;

  // Writes the report; nullopt when it is written, else the reason in words.
  std::optional<std::string> Write(const std::string& text);

  // In a signal handler's last moment: removes the half-written temporary file, if any.
  static void AbandonNow();

 private:
  std::string Path;
};

}  // namespace kiv::cli
