#include "Console.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "Format.h"
#include "Report.h"
#include "RunLines.h"
#include "Texts.h"
#include "Workbench.h"

namespace kiv::cli {

using station::TLaneEvent;
using station::TLaneResult;

namespace {

std::string Seconds(std::int64_t ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms) / 1000.0);
  return buf;
}

// The parts of a text of several lines; "\r\n" is one break, a trailing one makes no empty line.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part);) {
    if (!part.empty() && part.back() == '\r') part.pop_back();
    parts.push_back(part);
  }
  return parts;
}

}  // namespace

TConsole::TConsole(std::ostream& out, std::ostream& err, bool severalLanes, bool progressBar)
    : Out(out), Err(err), Several(severalLanes), Bar(progressBar && !severalLanes) {}

void TConsole::operator()(const TLaneEvent& e) {
  std::lock_guard<std::mutex> lock(Mutex);
  switch (e.Kind) {
    case TLaneEvent::Started:
      Maximum[e.Port] = 0;
      Shown[e.Port] = -1;
      if (Several) Line(e.Port, e.Text);
      break;
    case TLaneEvent::Run:
      Told(e.Port, e.Event);
      break;
    case TLaneEvent::Plugged:
      Line(e.Port, "plugged in");
      break;
    case TLaneEvent::Unplugged:
      Line(e.Port, "unplugged");
      break;
    case TLaneEvent::Away:  // said once by the watcher, with the slot's name
      break;
    case TLaneEvent::Finished:
      // The closing lines come with the job's end, in JobEnded.
      break;
  }
  Out.flush();
}

void TConsole::Told(const std::string& port, const TRunEvent& e) {
  using K = TRunEvent::TKind;
  switch (e.Kind) {
    case K::Status:
      // With several lanes a failure's "ERROR" comes with its text in the lane's closing line.
      if (!e.Text.empty() && !(Several && e.Text == Text::Error)) Line(port, e.Text);
      break;
    case K::Identified:
      Line(port, "programmer " + VersionText(e.Version) + ", serial " + e.Text);
      break;
    case K::PinJudged: {
      std::string text = "pin " + std::to_string(e.Pin) + " " + PinOf(e.Pin).Line + ": " +
                         (e.Result == TPinResult::Passed ? "passed" : "FAILED");
      if (e.Text.find(':') != std::string::npos) text += " (" + e.Text + ")";
      Line(port, text);
      break;
    }
    case K::ProgressRange:
      Maximum[port] = e.Maximum;
      Shown[port] = -1;
      break;
    case K::Progress:
      Progress(port, e.Position);
      break;
    case K::Notice:
      Lines(port, e.Detail + ": " + e.Text);
      break;
    case K::Failure:
      // The status the window shows with its dialog; several lanes say it in the closing line.
      EndBar();
      if (!Several) Line(port, Text::Error);
      break;
    default:
      break;
  }
}

void TConsole::Progress(const std::string& port, int position) {
  const int maximum = Maximum[port];
  if (position <= 0 || maximum <= 0) {
    // A run that ends before the bar is full leaves its line finished for the lines after it.
    if (position <= 0) EndBar();
    return;
  }
  const int percent = position >= maximum ? 100 : static_cast<int>(100LL * position / maximum);
  int& shown = Shown[port];
  if (Bar) {
    if (percent == shown) return;
    shown = percent;
    const int filled = percent / 5;
    Out << "\r[" << std::string(static_cast<std::size_t>(filled), '#')
        << std::string(static_cast<std::size_t>(20 - filled), ' ') << "] " << percent << "%";
    BarOpen = percent < 100;
    if (!BarOpen) Out << "\n";
  } else if (percent / 10 > std::max(shown, 0)) {
    shown = percent / 10;
    Line(port, "written " + std::to_string(shown * 10) + "%");
  }
}

void TConsole::EndBar() {
  if (!BarOpen) return;
  Out << "\n";
  BarOpen = false;
}

void TConsole::Line(const std::string& port, const std::string& text) {
  EndBar();
  if (Several) Out << "[" << TerminalText(port) << "] ";
  Out << TerminalText(text) << "\n";
}

void TConsole::Lines(const std::string& port, const std::string& text) {
  for (const std::string& part : SplitLines(text))
    Line(port, part);
}

void TConsole::JobEnded(const TLaneResult& r) {
  std::lock_guard<std::mutex> lock(Mutex);
  if (r.Update)
    for (const std::string& line : UpdateLines(*r.Update))
      Line(r.Port, line);
  // The run that failed, and the port's cause in words where the lane could tell one.
  const results::TRunRecord* failed = nullptr;
  if (r.Record)
    for (const results::TRunRecord& run : r.Record->Runs)
      if (!failed && !run.FailureText.empty()) failed = &run;
  if (!Several) {
    Out.flush();
    // A single run's failure goes to standard error, where scripts look for it.
    if (failed) {
      for (const std::string& part : SplitLines(failed->FailureText))
        Err << "kivprog: " << TerminalText(part) << "\n";
      if (failed->FailureCause) Err << "kivprog: " << TerminalText(*failed->FailureCause) << "\n";
    }
    Err.flush();
    return;
  }
  std::string text = LaneVerdictName(r.Verdict());
  if (r.Verdict() == station::TLaneVerdict::Error) text += ": " + PlainLineBreaks(r.FailureText());
  for (const std::string& pin : r.FailingPins())
    text += "  " + pin;
  Lines(r.Port, text);
  if (failed && failed->FailureCause) Line(r.Port, *failed->FailureCause);
  Out.flush();
}

bool TConsole::Finish(const std::vector<TLaneResult>& all, int) {
  std::lock_guard<std::mutex> lock(Mutex);
  if (Several && !all.empty()) Table(all);
  return true;
}

void TConsole::Table(const std::vector<TLaneResult>& all) {
  std::size_t portWidth = 4, serialWidth = 6;
  std::vector<std::string> ports, serials;
  for (const TLaneResult& r : all) {
    ports.push_back(TerminalText(r.Port));
    serials.push_back(r.Serial().empty() ? Text::NoValue : TerminalText(r.Serial()));
    portWidth = std::max(portWidth, ports.back().size());
    serialWidth = std::max(serialWidth, serials.back().size());
  }
  const auto row = [&](const std::string& port, const std::string& serial,
                       const std::string& verdict, const std::string& duration) {
    Out << port << std::string(portWidth + 2 - port.size(), ' ') << serial
        << std::string(serialWidth + 2 - serial.size(), ' ') << verdict
        << std::string(9 - std::min<std::size_t>(verdict.size(), 8), ' ') << duration << "\n";
  };
  Out << "\n";
  row("port", "serial", "verdict", "duration");
  for (std::size_t i = 0; i < all.size(); ++i)
    row(ports[i], serials[i], LaneVerdictName(all[i].Verdict()), Seconds(all[i].DurationMs));
  Out.flush();
}

}  // namespace kiv::cli
