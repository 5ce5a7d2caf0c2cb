#pragma once

#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "Pipeline.h"

namespace kiv::cli {

// What a technician watches on the command line: every lane's events as lines on one stream, in
// the order they came, then each job's closing lines and, for several lanes, a table. With one
// lane the lines read as a single run's; with several each line starts with its port. Device
// texts are shown with their control bytes escaped: a programmer's serial must not move the
// cursor, retitle the terminal or print a line of its own.
class TConsole final : public station::TSink {
 public:
  // out: the running lines; err: the failures of a single run, as kivprog has always said them.
  // progressBar: out is a terminal, so an update's progress is a bar rather than lines.
  TConsole(std::ostream& out, std::ostream& err, bool severalLanes, bool progressBar);

  // Lanes call it from their own threads; one line is never torn by another.
  void operator()(const station::TLaneEvent& e);

  std::string Name() const override { return "the console"; }
  void JobEnded(const station::TLaneResult& result) override;
  bool Finish(const std::vector<station::TLaneResult>& all, int exitStatus) override;

 private:
  void Told(const std::string& port, const TRunEvent& e);
  void Progress(const std::string& port, int position);
  void EndBar();
  // One line, with the port in front when there are several lanes; whatever it holds, it stays
  // one line on the terminal.
  void Line(const std::string& port, const std::string& text);
  // Every line of one of the system's own texts; "\r\n" as the dialogs write it is one break.
  void Lines(const std::string& port, const std::string& text);
  void Table(const std::vector<station::TLaneResult>& all);

  std::mutex Mutex;
  std::ostream& Out;
  std::ostream& Err;
  const bool Several;
  const bool Bar;
  std::map<std::string, int> Maximum;  // each lane's progress range
  std::map<std::string, int> Shown;    // each lane's last progress shown: per cent or decile
  bool BarOpen = false;                // a bar without its line end on the terminal
};

}  // namespace kiv::cli
