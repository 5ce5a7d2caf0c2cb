#include "HtmlReport.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "Export.h"

namespace kiv::results {

namespace {

// Enough runs for a trend and a table that a browser opens at once.
constexpr std::size_t MaxChartRuns = 300;
constexpr std::size_t MaxListedRuns = 500;
constexpr std::size_t MaxDays = 62;

const char* const Good = "#2e7d32";
const char* const Bad = "#c62828";
const char* const Muted = "#6b7280";
const char* const SeriesColours[] = {"#1565c0", "#ef6c00", "#6a1b9a",
                                     "#00838f", "#5d4037", "#ad1457"};

std::string Num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string Day(std::int64_t ms) {
  return IsoTime(ms).substr(0, 10);
}

std::string Percent(int good, int all) {
  if (all == 0) return "-";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.0f %%", 100.0 * good / all);
  return buf;
}

struct TFrame {
  double Width = 560, Height = 240;
  double Left = 44, Right = 12, Top = 14, Bottom = 40;
  double PlotW() const { return Width - Left - Right; }
  double PlotH() const { return Height - Top - Bottom; }
};

std::string SvgOpen(const TFrame& f, const std::string& label) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + Num(f.Width) + " " +
         Num(f.Height) + "\" role=\"img\" aria-label=\"" + XmlText(label) + "\">\n";
}

std::string Text(double x, double y, const std::string& text, const std::string& attrs = "") {
  return "<text x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" " + attrs + ">" + XmlText(text) +
         "</text>\n";
}

std::string Line(double x1, double y1, double x2, double y2, const std::string& attrs) {
  return "<line x1=\"" + Num(x1) + "\" y1=\"" + Num(y1) + "\" x2=\"" + Num(x2) + "\" y2=\"" +
         Num(y2) + "\" " + attrs + "/>\n";
}

std::string Empty(const TFrame& f, const std::string& why) {
  return SvgOpen(f, why) +
         Text(f.Width / 2, f.Height / 2, why, "text-anchor=\"middle\" class=\"muted\"") +
         "</svg>\n";
}

std::string PassRatePerDay(const std::vector<TRunRecord>& runs) {
  TFrame f;
  std::map<std::string, std::pair<int, int>> days;  // good, all
  for (const TRunRecord& r : runs) {
    auto& d = days[Day(r.StartedMs)];
    d.first += r.Good();
    ++d.second;
  }
  if (days.empty()) return Empty(f, "No runs");
  while (days.size() > MaxDays)
    days.erase(days.begin());
  std::string s = SvgOpen(f, "Pass rate per day");
  for (int pct = 0; pct <= 100; pct += 25) {
    const double y = f.Top + f.PlotH() * (1 - pct / 100.0);
    s += Line(f.Left, y, f.Left + f.PlotW(), y, "class=\"grid\"");
    s += Text(f.Left - 6, y + 4, std::to_string(pct) + "%", "text-anchor=\"end\" class=\"tick\"");
  }
  const double slot = f.PlotW() / static_cast<double>(days.size());
  const double bar = std::max(2.0, std::min(36.0, slot * 0.7));
  const std::size_t labelEvery = std::max<std::size_t>(1, days.size() / 8);
  std::size_t i = 0;
  for (const auto& [day, count] : days) {
    const double rate = static_cast<double>(count.first) / count.second;
    const double x = f.Left + slot * (static_cast<double>(i) + 0.5);
    const double h = std::max(3.0, f.PlotH() * rate);
    const char* colour = rate >= 0.95 ? Good : rate >= 0.8 ? "#f9a825" : Bad;
    s += "<rect x=\"" + Num(x - bar / 2) + "\" y=\"" + Num(f.Top + f.PlotH() - h) + "\" width=\"" +
         Num(bar) + "\" height=\"" + Num(h) + "\" fill=\"" + colour + "\" rx=\"2\"><title>" + day +
         ": " + std::to_string(count.first) + " of " + std::to_string(count.second) +
         " good</title></rect>\n";
    if (bar >= 18)
      s += Text(x, f.Top + f.PlotH() - h - 4, std::to_string(count.second),
                "text-anchor=\"middle\" class=\"tick\"");
    else if (rate < 1)
      s += Text(x, f.Top + f.PlotH() - h - 4, std::to_string(int(rate * 100)) + "%",
                "text-anchor=\"middle\" class=\"tick\"");
    if (i % labelEvery == 0)
      s +=
          Text(x, f.Height - f.Bottom + 16, day.substr(5), "text-anchor=\"middle\" class=\"tick\"");
    ++i;
  }
  if (bar >= 18)
    s += Text(f.Left + f.PlotW(), f.Height - 6, "above the bars: runs that day",
              "text-anchor=\"end\" class=\"tick\"");
  return s + "</svg>\n";
}

// Pins in connector order with their line names, as the runs named them.
std::map<int, std::string> PinLines(const std::vector<TRunRecord>& runs) {
  std::map<int, std::string> lines;
  for (const TRunRecord& r : runs)
    for (const TStoredPin& p : r.Pins)
      lines.emplace(p.Pin, p.Line);
  return lines;
}

std::string FailuresPerPin(const std::vector<TRunRecord>& runs) {
  TFrame f;
  const std::map<int, std::string> lines = PinLines(runs);
  if (lines.empty()) return Empty(f, "No test runs");
  std::map<int, int> failures;
  for (const TRunRecord& r : runs)
    for (const TStoredPin& p : r.Pins)
      failures[p.Pin] += p.Passed == false;
  int most = 1;
  for (const auto& [pin, n] : failures)
    most = std::max(most, n);
  // Whole-number ticks up to a round top.
  int step = 1;
  while (most / step > 5)
    step *= most / step > 25 ? 5 : 2;
  const int top = (most + step - 1) / step * step;
  std::string s = SvgOpen(f, "Failures per line");
  for (int v = 0; v <= top; v += step) {
    const double y = f.Top + f.PlotH() * (1 - static_cast<double>(v) / top);
    s += Line(f.Left, y, f.Left + f.PlotW(), y, "class=\"grid\"");
    s += Text(f.Left - 6, y + 4, std::to_string(v), "text-anchor=\"end\" class=\"tick\"");
  }
  const double slot = f.PlotW() / static_cast<double>(lines.size());
  std::size_t i = 0;
  for (const auto& [pin, line] : lines) {
    const int n = failures[pin];
    const double x = f.Left + slot * (static_cast<double>(i) + 0.5);
    const double h = f.PlotH() * n / top;
    const double bar = std::min(44.0, slot * 0.6);
    if (n > 0)
      s += "<rect x=\"" + Num(x - bar / 2) + "\" y=\"" + Num(f.Top + f.PlotH() - h) +
           "\" width=\"" + Num(bar) + "\" height=\"" + Num(h) + "\" fill=\"" + Bad +
           "\" rx=\"2\"><title>" + XmlText(line) + ": " + std::to_string(n) +
           " failures</title></rect>\n";
    s += Text(x, f.Top + f.PlotH() - h - 4, std::to_string(n),
              "text-anchor=\"middle\" class=\"value\"");
    s += Text(x, f.Height - f.Bottom + 16, line, "text-anchor=\"middle\" class=\"tick strong\"");
    s += Text(x, f.Height - f.Bottom + 30, "pin " + std::to_string(pin),
              "text-anchor=\"middle\" class=\"tick\"");
    ++i;
  }
  return s + "</svg>\n";
}

// One small chart per line: every reading taken for that line, run by run (oldest left), with the
// window it was judged against as a band. A line's k-th reading in a run is one series.
std::string VoltageChart(const std::vector<const TRunRecord*>& chrono, int pin,
                         const std::string& line) {
  TFrame f;
  f.Width = 420;
  f.Height = 200;
  f.Bottom = 30;
  struct TPoint {
    std::size_t Run;
    const TStoredReading* R;
  };
  std::map<int, std::vector<TPoint>> series;
  int lo = 1 << 30, hi = -(1 << 30);
  for (std::size_t i = 0; i < chrono.size(); ++i) {
    int k = 0;
    for (const TStoredReading& rd : chrono[i]->Readings) {
      if (rd.Pin != pin) continue;
      series[k++].push_back({i, &rd});
      lo = std::min({lo, rd.Centivolts, rd.Low.value_or(rd.Centivolts)});
      hi = std::max({hi, rd.Centivolts, rd.High.value_or(rd.Centivolts)});
    }
  }
  std::string title = line + " (pin " + std::to_string(pin) + ")";
  std::string s = "<figure class=\"small\"><figcaption>" + XmlText(title) + "</figcaption>\n";
  if (series.empty()) return s + Empty(f, "No readings") + "</figure>\n";
  // Round ticks: 1, 2 or 5 times a power of ten centivolts, four or five of them.
  int step = 1;
  for (int decade = 1;; decade *= 10) {
    if ((hi - lo) / decade <= 4) {
      step = decade;
      break;
    }
    if ((hi - lo) / (2 * decade) <= 4) {
      step = 2 * decade;
      break;
    }
    if ((hi - lo) / (5 * decade) <= 4) {
      step = 5 * decade;
      break;
    }
  }
  lo = lo >= 0 ? lo / step * step : -((-lo + step - 1) / step * step);
  hi = (hi + step) / step * step;
  const double n = static_cast<double>(std::max<std::size_t>(chrono.size() - 1, 1));
  const auto X = [&](std::size_t run) {
    return chrono.size() == 1 ? f.Left + f.PlotW() / 2
                              : f.Left + f.PlotW() * static_cast<double>(run) / n;
  };
  const auto Y = [&](int cv) { return f.Top + f.PlotH() * (1 - double(cv - lo) / (hi - lo)); };
  s += SvgOpen(f, "Voltages of " + title);
  for (int cv = lo; cv <= hi; cv += step) {
    char label[16];
    std::snprintf(label, sizeof label, step < 10 ? "%.2f" : "%.1f", cv / 100.0);
    s += Line(f.Left, Y(cv), f.Left + f.PlotW(), Y(cv), "class=\"grid\"");
    s += Text(f.Left - 6, Y(cv) + 4, label, "text-anchor=\"end\" class=\"tick\"");
  }
  s += Text(10, f.Top + f.PlotH() / 2, "V", "class=\"tick\"");
  // Date ticks below: first, middle and last run.
  for (std::size_t run : std::set<std::size_t>{0, chrono.size() / 2, chrono.size() - 1}) {
    const char* anchor = run == 0 && chrono.size() > 1                   ? "start"
                         : run == chrono.size() - 1 && chrono.size() > 1 ? "end"
                                                                         : "middle";
    s += Text(X(run), f.Height - 10,
              IsoTime(chrono[run]->StartedMs).substr(5, 11).replace(5, 1, " "),
              std::string("text-anchor=\"") + anchor + "\" class=\"tick\"");
  }
  std::size_t colour = 0;
  for (const auto& [k, points] : series) {
    const char* c = SeriesColours[colour++ % std::size(SeriesColours)];
    // The window as a band: upper edge forward, lower edge back.
    std::string upper, lower;
    for (const TPoint& p : points)
      if (p.R->High) upper += Num(X(p.Run)) + "," + Num(Y(*p.R->High)) + " ";
    for (auto it = points.rbegin(); it != points.rend(); ++it)
      if (it->R->Low) lower += Num(X(it->Run)) + "," + Num(Y(*it->R->Low)) + " ";
    if (!upper.empty() && !lower.empty()) {
      if (points.size() == 1) {
        const TStoredReading& r = *points[0].R;
        s += "<rect x=\"" + Num(X(points[0].Run) - 14) + "\" y=\"" + Num(Y(*r.High)) +
             "\" width=\"28\" height=\"" + Num(Y(*r.Low) - Y(*r.High)) + "\" fill=\"" + c +
             "\" fill-opacity=\"0.10\"/>\n";
      } else {
        s += "<polygon points=\"" + upper + lower + "\" fill=\"" + c +
             "\" fill-opacity=\"0.10\"/>\n";
        s += "<polyline points=\"" + upper + "\" fill=\"none\" stroke=\"" + c +
             "\" stroke-opacity=\"0.5\" stroke-dasharray=\"4 3\"/>\n";
        std::string lowerForward;
        for (const TPoint& p : points)
          if (p.R->Low) lowerForward += Num(X(p.Run)) + "," + Num(Y(*p.R->Low)) + " ";
        s += "<polyline points=\"" + lowerForward + "\" fill=\"none\" stroke=\"" + c +
             "\" stroke-opacity=\"0.5\" stroke-dasharray=\"4 3\"/>\n";
      }
    }
    std::string path;
    for (const TPoint& p : points)
      path += Num(X(p.Run)) + "," + Num(Y(p.R->Centivolts)) + " ";
    if (points.size() > 1)
      s += "<polyline points=\"" + path + "\" fill=\"none\" stroke=\"" + c +
           "\" stroke-width=\"1.6\"/>\n";
    const bool dots = points.size() <= 120;
    for (const TPoint& p : points) {
      const bool failed = p.R->Passed == false;
      if (!dots && !failed) continue;
      s += "<circle cx=\"" + Num(X(p.Run)) + "\" cy=\"" + Num(Y(p.R->Centivolts)) + "\" r=\"" +
           (failed ? "3.5" : "2.2") + "\" fill=\"" + (failed ? Bad : c) + "\"><title>" +
           XmlText(IsoTime(chrono[p.Run]->StartedMs) + " " + ReadingText(*p.R)) +
           "</title></circle>\n";
    }
  }
  return s + "</svg></figure>\n";
}

const char* const Style = R"(
:root { color-scheme: light; }
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.45 "DejaVu Sans", system-ui, sans-serif; color: #1f2937;
       background: #f3f4f6; }
header { background: #1e3a5f; color: #fff; padding: 18px 32px 16px; }
header h1 { margin: 0; font-size: 22px; font-weight: 600; }
header p { margin: 4px 0 0; color: #cbd5e1; }
main { padding: 20px 32px 32px; max-width: 1400px; }
.cards { display: flex; gap: 14px; flex-wrap: wrap; margin-bottom: 18px; }
.card { background: #fff; border-radius: 8px; padding: 10px 18px; min-width: 150px;
        box-shadow: 0 1px 2px rgba(0,0,0,.08); }
.card b { display: block; font-size: 24px; font-weight: 600; }
.card span { color: #6b7280; font-size: 12px; text-transform: uppercase; letter-spacing: .04em; }
.row { display: grid; grid-template-columns: repeat(auto-fit, minmax(460px, 1fr)); gap: 18px; }
section, .panel { background: #fff; border-radius: 8px; padding: 14px 18px;
                  box-shadow: 0 1px 2px rgba(0,0,0,.08); margin-bottom: 18px; }
h2 { font-size: 16px; margin: 0 0 8px; font-weight: 600; }
.lines { display: grid; grid-template-columns: repeat(auto-fill, minmax(320px, 1fr)); gap: 8px 18px; }
figure { margin: 0; }
figcaption { font-weight: 600; font-size: 13px; margin: 4px 0 0 44px; }
svg { width: 100%; height: auto; display: block; }
svg text { font-family: "DejaVu Sans", system-ui, sans-serif; }
svg .tick { font-size: 11px; fill: #6b7280; }
svg .value { font-size: 12px; fill: #1f2937; font-weight: 600; }
svg .strong { fill: #1f2937; font-weight: 600; }
svg .muted { font-size: 14px; fill: #9ca3af; }
svg .grid { stroke: #e5e7eb; stroke-width: 1; }
.note { color: #6b7280; font-size: 12px; margin: 6px 0 0; }
table { border-collapse: collapse; width: 100%; font-size: 13px; }
th { text-align: left; font-weight: 600; color: #374151; border-bottom: 2px solid #e5e7eb;
     padding: 6px 8px; position: sticky; top: 0; background: #fff; }
td { border-bottom: 1px solid #f0f0f0; padding: 5px 8px; vertical-align: top; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
.v { display: inline-block; padding: 1px 8px; border-radius: 10px; font-size: 12px; font-weight: 600; }
.v.good { background: #e8f5e9; color: #2e7d32; }
.v.bad { background: #ffebee; color: #c62828; }
.v.other { background: #fff8e1; color: #8d6e00; }
.legend { display: flex; gap: 16px; font-size: 12px; color: #6b7280; margin: 0 0 6px; }
.legend i { display: inline-block; width: 18px; height: 10px; vertical-align: middle; margin-right: 4px; }
)";

}  // namespace

void WriteHtmlReport(std::ostream& out, const std::vector<TRunRecord>& runs,
                     const std::string& selection, std::int64_t generatedMs) {
  int tests = 0, good = 0;
  std::set<std::string> serials, stations;
  for (const TRunRecord& r : runs) {
    tests += r.Job == TJob::Test;
    good += r.Good();
    if (r.Serial) serials.insert(*r.Serial);
    stations.insert(r.Station);
  }
  out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      << "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      << "<title>KIV-PROG results - " << XmlText(selection) << "</title>\n"
      << "<style>" << Style << "</style>\n</head>\n<body>\n"
      << "<header><h1>KIV-PROG results</h1><p>" << XmlText(selection) << " &middot; generated "
      << IsoTime(generatedMs).substr(0, 16).replace(10, 1, " ") << " UTC</p></header>\n<main>\n";

  const auto card = [&](const std::string& value, const std::string& label) {
    out << "<div class=\"card\"><b>" << XmlText(value) << "</b><span>" << XmlText(label)
        << "</span></div>\n";
  };
  out << "<div class=\"cards\">\n";
  card(std::to_string(runs.size()), "runs");
  card(Percent(good, int(runs.size())), "good");
  card(std::to_string(tests) + " / " + std::to_string(runs.size() - tests), "tests / updates");
  card(std::to_string(serials.size()), serials.size() == 1 ? "programmer" : "programmers");
  card(std::to_string(stations.size()), stations.size() == 1 ? "station" : "stations");
  if (!runs.empty())
    card(Day(runs.back().StartedMs) + " to " + Day(runs.front().StartedMs), "period");
  out << "</div>\n";

  out << "<div class=\"row\">\n<section><h2>Pass rate per day</h2>\n"
      << PassRatePerDay(runs) << "</section>\n<section><h2>Failures per line</h2>\n"
      << FailuresPerPin(runs) << "</section>\n</div>\n";

  // Oldest first for the time axis; the newest runs when there are too many to draw.
  std::vector<const TRunRecord*> chrono;
  for (const TRunRecord& r : runs)
    if (r.Job == TJob::Test && !r.Readings.empty() && chrono.size() < MaxChartRuns)
      chrono.push_back(&r);
  std::reverse(chrono.begin(), chrono.end());
  out << "<section><h2>Voltage of every line per run, against its limits</h2>\n"
      << "<div class=\"legend\"><span><i style=\"background:#1565c0\"></i>first reading</span>"
      << "<span><i style=\"background:#ef6c00\"></i>second reading</span>"
      << "<span><i style=\"background:#6a1b9a\"></i>third reading</span>"
      << "<span><i style=\"background:rgba(21,101,192,.15);border-top:1px dashed #1565c0;"
         "border-bottom:1px dashed #1565c0\"></i>limits</span>"
      << "<span><i style=\"background:#c62828;width:10px;border-radius:5px\"></i>failed</span>"
      << "</div>\n<div class=\"lines\">\n";
  for (const auto& [pin, line] : PinLines(runs))
    out << VoltageChart(chrono, pin, line);
  out << "</div>\n";
  if (chrono.size() == MaxChartRuns)
    out << "<p class=\"note\">The newest " << MaxChartRuns << " test runs of the selection.</p>\n";
  out << "</section>\n";

  out << "<section><h2>Runs</h2>\n<table>\n<thead><tr><th>Started (UTC)</th><th>Job</th>"
         "<th>Verdict</th><th>Serial</th><th>Station</th><th>Operator</th><th>Order</th>"
         "<th>Port</th><th>Time</th><th>Limits</th><th>Failed lines / failure</th></tr></thead>\n"
         "<tbody>\n";
  std::size_t listed = 0;
  for (const TRunRecord& r : runs) {
    if (listed++ == MaxListedRuns) break;
    std::string failure;
    for (const TStoredPin& p : r.Pins)
      if (p.Passed == false) failure += (failure.empty() ? "" : ", ") + p.Line;
    if (!r.FailureText.empty()) {
      std::string text = r.FailureText;
      std::replace(text.begin(), text.end(), '\r', ' ');
      std::replace(text.begin(), text.end(), '\n', ' ');
      failure += (failure.empty() ? "" : "; ") + text;
    }
    const char* cls = r.Good() ? "good"
                      : r.Verdict == TVerdict::ErrorsFound || r.Verdict == TVerdict::Failed
                          ? "bad"
                          : "other";
    char time[32];
    std::snprintf(time, sizeof time, "%.1f s", r.DurationMs / 1000.0);
    out << "<tr><td>" << IsoTime(r.StartedMs).substr(0, 19).replace(10, 1, " ") << "</td><td>"
        << JobName(r.Job) << "</td><td><span class=\"v " << cls << "\">" << VerdictName(r.Verdict)
        << "</span></td><td>" << XmlText(r.Serial.value_or("-")) << "</td><td>"
        << XmlText(r.Station) << "</td><td>" << XmlText(r.Operator.value_or("-")) << "</td><td>"
        << XmlText(r.Order.value_or("-")) << "</td><td>" << XmlText(r.Port)
        << "</td><td class=\"num\">" << time << "</td><td title=\""
        << XmlText(r.LimitsSha256.value_or("")) << "\">" << XmlText(LimitsLabel(r)) << "</td><td>"
        << XmlText(failure) << "</td></tr>\n";
  }
  out << "</tbody>\n</table>\n";
  if (runs.size() > MaxListedRuns)
    out << "<p class=\"note\">The newest " << MaxListedRuns << " of " << runs.size()
        << " runs; kivprog history lists them all.</p>\n";
  if (runs.empty()) out << "<p class=\"note\">No runs match the selection.</p>\n";
  out << "</section>\n</main>\n</body>\n</html>\n";
}

}  // namespace kiv::results
