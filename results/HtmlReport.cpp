#include "HtmlReport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "Analytics.h"
#include "Export.h"
#include "Format.h"
#include "PinPlan.h"
#include "StrNatComp.h"
#include "Workbench.h"

namespace kiv::results {

namespace {

const char* const Good = "#2e7d32";
const char* const Amber = "#f9a825";
const char* const Bad = "#c62828";
const char* const Grey = "#b8bec6";
const char* const SeriesColours[] = {"#1565c0", "#ef6c00", "#6a1b9a",
                                     "#00838f", "#5d4037", "#ad1457"};

// Every number written into the SVG goes through here: nothing that is not finite reaches it.
std::string Num(double v) {
  if (!std::isfinite(v)) v = 0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string Fixed(double v, int decimals) {
  if (!std::isfinite(v)) return "-";
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// The report stays within MaxReportBytes whatever the store holds: a stored text is cut to a
// length (a row of another station is not trusted to be short), and every part whose length grows
// with the store (stations, ports, readings, transitions) is drawn up to its share and says what
// it left out.
constexpr std::size_t ShownStations = 40;     // rows of the yield per station
constexpr std::size_t ShownColumns = 12;      // stations across the table of ports
constexpr std::size_t ShownPorts = 100;       // its rows
constexpr std::size_t ChartBytes = 900000;    // the readings' charts and the control charts
constexpr std::size_t ShownReadings = 300;    // rows of the capability table
constexpr std::size_t ShownTransitions = 60;  // rows of the firmware transitions

std::string Clip(const std::string& text, std::size_t most = 120) {
  if (text.size() <= most) return text;
  std::size_t cut = most;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
    --cut;  // not inside a character
  return text.substr(0, cut) + "\u2026";
}

// A stored text in a table cell or a tool tip, cut and escaped.
std::string Cell(const std::string& text, std::size_t most = 120) {
  return XmlText(Clip(text, most));
}

// What a part left out, pointing at the form that has it all.
std::string LeftOut(std::size_t more, const char* one, const char* many) {
  return "<p class=\"note\">" + std::to_string(more) + " more " + (more == 1 ? one : many) +
         " left out to keep the report small; kivprog report --format json gives every one.</p>\n";
}

std::string Volts(double centivolts) {
  return Fixed(centivolts / 100, 2) + " V";
}

std::string Day(std::int64_t ms) {
  return IsoTime(ms).substr(0, 10);
}

std::string Minute(std::int64_t ms) {
  return IsoTime(ms).substr(0, 16).replace(10, 1, " ");
}

std::string Percent(std::int64_t good, std::int64_t all) {
  if (all <= 0) return "-";
  return Fixed(100.0 * double(good) / double(all), 1) + " %";
}

const char* RateColour(double rate) {
  return rate >= 0.95 ? Good : rate >= 0.8 ? Amber : Bad;
}

std::string ReadingName(const TReadingKey& k) {
  return Plan::ReadingName(k.Command, k.Pin, static_cast<std::uint16_t>(k.DriveWord));
}

std::string Window(const TReadingKey& k) {
  return Fixed(double(k.Low) / 100, 2) + " to " + Fixed(double(k.High) / 100, 2) + " V";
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

std::string Rect(double x, double y, double w, double h, const std::string& attrs) {
  return "<rect x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" width=\"" + Num(std::max(0.0, w)) +
         "\" height=\"" + Num(std::max(0.0, h)) + "\" " + attrs;
}

std::string Empty(const TFrame& f, const std::string& why) {
  return SvgOpen(f, why) +
         Text(f.Width / 2, f.Height / 2, why, "text-anchor=\"middle\" class=\"muted\"") +
         "</svg>\n";
}

// A value axis of 1, 2 or 5 times a power of ten per tick, at most six ticks, over [lo, hi]
// clamped to what the programmer can measure: stored values are not trusted to be sane.
struct TScale {
  double Lo = 0, Hi = 1, Step = 1;
};

TScale ScaleOf(double lo, double hi) {
  const double floor = kiv::Measurable::Line.Low, ceiling = kiv::Measurable::HighVoltage.High;
  lo = std::clamp(std::isfinite(lo) ? lo : floor, floor, ceiling);
  hi = std::clamp(std::isfinite(hi) ? hi : ceiling, lo, ceiling);
  if (hi - lo < 10) {
    const double mid = (lo + hi) / 2;
    lo = mid - 5;
    hi = mid + 5;
  }
  TScale s;
  s.Step = 1;
  for (double decade = 1; decade <= 1e4; decade *= 10) {
    const double steps[] = {decade, 2 * decade, 5 * decade};
    const double* fit = std::find_if(std::begin(steps), std::end(steps),
                                     [&](double step) { return (hi - lo) / step <= 5; });
    if (fit != std::end(steps)) {
      s.Step = *fit;
      break;
    }
  }
  s.Lo = std::floor(lo / s.Step) * s.Step;
  s.Hi = std::ceil(hi / s.Step) * s.Step;
  if (s.Hi <= s.Lo) s.Hi = s.Lo + s.Step;
  return s;
}

// A label for every k-th of n slots so that labels of the given width never overlap.
std::size_t LabelEvery(double slot, double labelWidth) {
  return slot <= 0 ? 1 : std::max<std::size_t>(1, std::size_t(std::ceil(labelWidth / slot)));
}

double TextWidth(const std::string& text, double fontPx) {
  return double(text.size()) * fontPx * 0.62;
}

// Pass rate per bin of one job: a bar per bin with runs, coloured by rate.
std::string PassRateChart(const TBinning& b, TJob job) {
  TFrame f;
  f.Height = 210;
  const std::string what = job == TJob::Test ? "tests" : "updates";
  std::int64_t total = 0;
  for (const TBin& bin : b.Bins)
    total += job == TJob::Test ? bin.TestRuns : bin.UpdateRuns;
  if (total == 0) return Empty(f, "No " + what);
  std::string s = SvgOpen(f, "Pass rate of " + what + " per " + BinWidthName(b.Width));
  for (int pct = 0; pct <= 100; pct += 25) {
    const double y = f.Top + f.PlotH() * (1 - pct / 100.0);
    s += Line(f.Left, y, f.Left + f.PlotW(), y, "class=\"grid\"");
    s += Text(f.Left - 6, y + 4, std::to_string(pct) + "%", "text-anchor=\"end\" class=\"tick\"");
  }
  const double slot = f.PlotW() / double(b.Bins.size());
  const double bar = std::max(1.0, std::min(36.0, slot * 0.7));
  std::size_t longest = 0;
  for (const TBin& bin : b.Bins)
    longest = std::max(longest, bin.Label.size());
  const std::size_t labelEvery = LabelEvery(slot, TextWidth(std::string(longest, '0'), 11) + 8);
  const bool percentLabels = slot >= TextWidth("100%", 10) + 4;
  for (std::size_t i = 0; i < b.Bins.size(); ++i) {
    const TBin& bin = b.Bins[i];
    const double x = f.Left + slot * (double(i) + 0.5);
    if (i % labelEvery == 0)
      s += Text(x, f.Height - f.Bottom + 16, bin.Label, "text-anchor=\"middle\" class=\"tick\"");
    const std::int64_t runs = job == TJob::Test ? bin.TestRuns : bin.UpdateRuns;
    const std::int64_t good = job == TJob::Test ? bin.TestGood : bin.UpdateGood;
    if (runs == 0) continue;
    const double rate = double(good) / double(runs);
    const double h = std::max(2.0, f.PlotH() * rate);
    s += Rect(x - bar / 2, f.Top + f.PlotH() - h, bar, h,
              std::string("fill=\"") + RateColour(rate) + "\"") +
         "><title>" +
         XmlText(bin.Label + ": " + std::to_string(good) + " of " + std::to_string(runs) + " " +
                 what + " good (" + Percent(good, runs) + ")") +
         "</title></rect>\n";
    if (percentLabels)
      s += Text(x, f.Top + f.PlotH() - h - 4, std::to_string(int(std::floor(rate * 100))) + "%",
                "text-anchor=\"middle\" class=\"tick\"");
  }
  return s + "</svg>\n";
}

// First-pass and final yield per bin: two lines of points.
std::string YieldChart(const TYield& y) {
  TFrame f;
  f.Height = 210;
  bool any = false;
  for (const TYieldRow& r : y.PerBin)
    any = any || r.Programmers > 0;
  if (!any) return Empty(f, "No programmers tested");
  std::string s = SvgOpen(f, "First-pass and final yield");
  for (int pct = 0; pct <= 100; pct += 25) {
    const double yy = f.Top + f.PlotH() * (1 - pct / 100.0);
    s += Line(f.Left, yy, f.Left + f.PlotW(), yy, "class=\"grid\"");
    s += Text(f.Left - 6, yy + 4, std::to_string(pct) + "%", "text-anchor=\"end\" class=\"tick\"");
  }
  const double slot = f.PlotW() / double(y.PerBin.size());
  std::size_t longest = 0;
  for (const TYieldRow& r : y.PerBin)
    longest = std::max(longest, r.Key.size());
  const std::size_t labelEvery = LabelEvery(slot, TextWidth(std::string(longest, '0'), 11) + 8);
  std::string firstPass, final, dots;
  for (std::size_t i = 0; i < y.PerBin.size(); ++i) {
    const TYieldRow& r = y.PerBin[i];
    const double x = f.Left + slot * (double(i) + 0.5);
    if (i % labelEvery == 0)
      s += Text(x, f.Height - f.Bottom + 16, r.Key, "text-anchor=\"middle\" class=\"tick\"");
    if (r.Programmers == 0) continue;
    const double fy = f.Top + f.PlotH() * (1 - double(r.FirstPass) / double(r.Programmers));
    const double ly = f.Top + f.PlotH() * (1 - double(r.Final) / double(r.Programmers));
    firstPass += Num(x) + "," + Num(fy) + " ";
    final += Num(x) + "," + Num(ly) + " ";
    const std::string title = r.Key + ": " + std::to_string(r.Programmers) +
                              " programmers, first pass " + Percent(r.FirstPass, r.Programmers) +
                              ", final " + Percent(r.Final, r.Programmers);
    dots += "<circle cx=\"" + Num(x) + "\" cy=\"" + Num(ly) + "\" r=\"2.5\" fill=\"" + Good +
            "\"><title>" + XmlText(title) + "</title></circle>\n";
    dots += "<circle cx=\"" + Num(x) + "\" cy=\"" + Num(fy) +
            "\" r=\"2.5\" fill=\"#1565c0\"><title>" + XmlText(title) + "</title></circle>\n";
  }
  s += "<polyline points=\"" + final + "\" fill=\"none\" stroke=\"" + Good +
       "\" stroke-width=\"1.6\"/>\n";
  s += "<polyline points=\"" + firstPass +
       "\" fill=\"none\" stroke=\"#1565c0\" stroke-width=\"1.6\"/>\n";
  return s + dots + "</svg>\n";
}

std::string FailuresPerLine(const std::vector<TLineFailures>& failures) {
  TFrame f;
  std::map<int, std::int64_t> count;
  for (const TLineFailures& l : failures)
    count[l.Pin] += l.Failed;
  std::int64_t most = 1;
  for (const auto& [pin, n] : count)
    most = std::max(most, n);
  // Whole-number ticks up to a round top.
  std::int64_t step = 1;
  while (most / step > 5)
    step *= most / step > 25 ? 5 : 2;
  const std::int64_t top = (most + step - 1) / step * step;
  std::string s = SvgOpen(f, "Failures per line");
  for (std::int64_t v = 0; v <= top; v += step) {
    const double y = f.Top + f.PlotH() * (1 - double(v) / double(top));
    s += Line(f.Left, y, f.Left + f.PlotW(), y, "class=\"grid\"");
    s += Text(f.Left - 6, y + 4, std::to_string(v), "text-anchor=\"end\" class=\"tick\"");
  }
  const double slot = f.PlotW() / double(Pins().size());
  std::size_t i = 0;
  for (const TPinInfo& pin : Pins()) {
    const std::int64_t n = count[pin.Pin];
    const double x = f.Left + slot * (double(i++) + 0.5);
    const double h = f.PlotH() * double(n) / double(top);
    const double bar = std::min(44.0, slot * 0.6);
    if (n > 0)
      s += Rect(x - bar / 2, f.Top + f.PlotH() - h, bar, h,
                std::string("fill=\"") + Bad + "\" rx=\"2\"") +
           "><title>" + XmlText(std::string(pin.Line) + ": " + std::to_string(n) + " failures") +
           "</title></rect>\n";
    s += Text(x, f.Top + f.PlotH() - h - 4, std::to_string(n),
              "text-anchor=\"middle\" class=\"value\"");
    s +=
        Text(x, f.Height - f.Bottom + 16, pin.Line, "text-anchor=\"middle\" class=\"tick strong\"");
    s += Text(x, f.Height - f.Bottom + 30, "pin " + std::to_string(pin.Pin),
              "text-anchor=\"middle\" class=\"tick\"");
  }
  return s + "</svg>\n";
}

// Time and value axes of a reading's chart: the window, the marginal bands inside it, the grid.
struct TAxes {
  TFrame F;
  TScale Scale;
  std::int64_t FromMs = 0, ToMs = 1;
  double X(std::int64_t ms) const {
    const double span = double(std::max<std::int64_t>(1, ToMs - FromMs));
    return F.Left + F.PlotW() * std::clamp((double(ms) - double(FromMs)) / span, 0.0, 1.0);
  }
  double Y(double cv) const {
    const double v = std::clamp(cv, Scale.Lo, Scale.Hi);
    return F.Top + F.PlotH() * (1 - (v - Scale.Lo) / (Scale.Hi - Scale.Lo));
  }
};

// The time axis: a period of a day or less by its whole hours (UTC), as many as fit; a longer one
// by the days it starts, turns and ends on.
std::string TimeLabels(const TAxes& a) {
  constexpr std::int64_t HourMs = 3600000;
  std::string s;
  if (a.ToMs - a.FromMs > DayMs) {
    for (const auto& [ms, anchor] :
         {std::pair{a.FromMs, "start"}, std::pair{(a.FromMs + a.ToMs) / 2, "middle"},
          std::pair{a.ToMs - 1, "end"}})
      s += Text(a.X(ms), a.F.Height - 8, Day(ms),
                std::string("text-anchor=\"") + anchor + "\" class=\"tick\"");
    return s;
  }
  const double labelWidth = TextWidth("00:00", 11) + 12;
  const double hourWidth = a.F.PlotW() * double(HourMs) / double(a.ToMs - a.FromMs);
  std::int64_t every = 1;
  for (const std::int64_t hours : {1, 2, 3, 4, 6, 12, 24}) {
    every = hours;
    if (hourWidth * double(hours) >= labelWidth) break;
  }
  const std::int64_t step = every * HourMs;
  for (std::int64_t ms = (a.FromMs + step - 1) / step * step; ms <= a.ToMs; ms += step) {
    const double x = a.X(ms);
    if (x - labelWidth / 2 < 0 || x + labelWidth / 2 > a.F.Width) continue;  // cut by the edge
    s += Line(x, a.F.Top + a.F.PlotH(), x, a.F.Top + a.F.PlotH() + 4, "class=\"grid\"");
    s +=
        Text(x, a.F.Height - 8, IsoTime(ms).substr(11, 5), "text-anchor=\"middle\" class=\"tick\"");
  }
  return s;
}

std::string AxesSvg(const TAxes& a, const TReadingKey& key, const std::string& label) {
  const TFrame& f = a.F;
  std::string s = SvgOpen(f, label);
  const double width = double(key.High - key.Low);
  s += Rect(f.Left, a.Y(double(key.High)), f.PlotW(), a.Y(double(key.Low)) - a.Y(double(key.High)),
            "class=\"band\"/>\n");
  for (const auto& [from, to] :
       {std::pair{double(key.High) - MarginalShare * width, double(key.High)},
        std::pair{double(key.Low), double(key.Low) + MarginalShare * width}}) {
    if (from == double(key.Low) && OneSided(key)) continue;
    s += Rect(f.Left, a.Y(to), f.PlotW(), a.Y(from) - a.Y(to), "class=\"marginal\"/>\n");
  }
  const int decimals = a.Scale.Step < 10 ? 2 : 1;
  for (int i = 0; i <= 12; ++i) {
    const double cv = a.Scale.Lo + a.Scale.Step * i;
    if (cv > a.Scale.Hi + 1e-9) break;
    s += Line(f.Left, a.Y(cv), f.Left + f.PlotW(), a.Y(cv), "class=\"grid\"");
    s += Text(f.Left - 6, a.Y(cv) + 4, Fixed(cv / 100, decimals),
              "text-anchor=\"end\" class=\"tick\"");
  }
  s += Text(f.Left + f.PlotW(), a.Y(double(key.High)) - 3, "limit " + Volts(double(key.High)),
            "text-anchor=\"end\" class=\"tick limit\"");
  s += Text(f.Left + f.PlotW(), a.Y(double(key.Low)) + 11, "limit " + Volts(double(key.Low)),
            "text-anchor=\"end\" class=\"tick limit\"");
  s += TimeLabels(a);
  return s;
}

std::string PointTitle(const TReadingKey& key, const TPoint& p, const std::vector<TRunInfo>& runs) {
  const bool inside = p.Centivolts >= key.Low && p.Centivolts <= key.High;
  const TRunInfo& run = runs[p.Run];
  return Clip(run.Serial, 40) + " - " + Clip(run.Station, 40) + " " + Clip(run.Port, 40) + " - " +
         Minute(p.StartedMs) + " UTC - " + Volts(double(p.Centivolts)) +
         (inside ? " within " : " outside ") + Window(key);
}

// One reading across the period: every test run's readings in grey, a band from the least to the
// most of each stretch of days with its mean as a line (stuck readings left out, as capability
// leaves them out), a stretch with readings outside the window marked in red where they lay; the
// programmers watched in their colour with a point to hover, failures in red.
std::string VoltageChart(
    const TReadingKey& key, const std::vector<TSubgroup>& bands, std::int64_t bandDays,
    const std::vector<std::pair<std::string, const std::vector<TPoint>*>>& watched,
    const std::vector<TRunInfo>& runs, std::int64_t fromMs, std::int64_t toMs) {
  TAxes a;
  a.F.Width = 420;
  a.F.Height = 200;
  a.F.Bottom = 26;
  a.FromMs = fromMs;
  a.ToMs = std::max(toMs, fromMs + 1);
  double lo = double(key.Low), hi = double(key.High);
  const auto widen = [&](double v) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  };
  for (const TSubgroup& b : bands)
    if (b.Totals.Least && b.Totals.Most) {
      widen(double(*b.Totals.Least));
      widen(double(*b.Totals.Most));
    }
  for (const auto& [serial, points] : watched)
    for (const TPoint& p : *points)
      widen(double(p.Centivolts));
  // The window stays the chart's matter: far outliers are drawn at the edge, not fitted in.
  const double width = double(std::max<std::int64_t>(1, key.High - key.Low));
  lo = std::max(lo, double(key.Low) - 1.5 * width);
  hi = std::min(hi, double(key.High) + 1.5 * width);
  const double pad = std::max(2.0, (hi - lo) * 0.08);
  a.Scale = ScaleOf(lo - pad, hi + pad);
  const std::string name = ReadingName(key);
  std::string s = "<figure class=\"small\"><figcaption>" + XmlText(name) +
                  " <span class=\"window\">" + XmlText(Window(key)) + "</span></figcaption>\n" +
                  AxesSvg(a, key, "Voltages of " + name);
  // Grey: a shape per run of stretches in a row, over their least and back under their most, and
  // the means through their middles.
  std::string band, mean, outside;
  const std::int64_t spanMs = std::max<std::int64_t>(1, bandDays) * DayMs;
  for (std::size_t i = 0; i < bands.size(); ++i) {
    const TSubgroup& b = bands[i];
    if (b.Totals.Count == 0 || !b.Totals.Least || !b.Totals.Most) continue;
    const std::int64_t from = std::max(b.FromMs, fromMs), to = std::min(b.FromMs + spanMs, toMs);
    const bool joined =
        i > 0 && bands[i - 1].FromMs + spanMs == b.FromMs && bands[i - 1].Totals.Count > 0;
    const std::string x0 = Num(a.X(from)), x1 = Num(a.X(to));
    const std::string low = Num(a.Y(double(*b.Totals.Least))),
                      high = Num(a.Y(double(*b.Totals.Most)));
    band += "M" + x0 + " " + low + "H" + x1 + "V" + high + "H" + x0 + "Z";
    mean += std::string(joined ? "L" : "M") + Num(a.X(from + (to - from) / 2)) + " " +
            Num(a.Y(double(b.Totals.Sum) / double(b.Totals.Count)));
    if (b.Totals.Outside == 0) continue;
    const bool under = *b.Totals.Least < key.Low;
    const double at = double(under ? *b.Totals.Least : *b.Totals.Most);
    outside +=
        "<circle cx=\"" + Num(a.X(from + (to - from) / 2)) + "\" cy=\"" + Num(a.Y(at)) +
        "\" r=\"3\" fill=\"" + Bad + "\"><title>" +
        XmlText(Day(b.FromMs) +
                (bandDays > 1 ? " and the " + std::to_string(bandDays - 1) + " days after it"
                              : std::string()) +
                ": " + std::to_string(b.Totals.Outside) + " of " + std::to_string(b.Totals.Count) +
                " readings outside " + Window(key) + ", from " + Volts(double(*b.Totals.Least)) +
                " to " + Volts(double(*b.Totals.Most))) +
        "</title></circle>\n";
  }
  s += "<path d=\"" + band + "\" fill=\"" + Grey + "\" fill-opacity=\"0.55\" stroke=\"none\"/>\n";
  s += "<path d=\"" + mean +
       "\" fill=\"none\" stroke=\"#7b848e\" stroke-width=\"1\" stroke-linejoin=\"round\"/>\n";
  s += outside;
  std::size_t colour = 0;
  for (const auto& [serial, points] : watched) {
    const char* c = SeriesColours[colour++ % std::size(SeriesColours)];
    if (points->empty()) continue;
    std::string line;
    for (const TPoint& p : *points)
      line += Num(a.X(p.StartedMs)) + "," + Num(a.Y(double(p.Centivolts))) + " ";
    s += "<polyline points=\"" + line + "\" fill=\"none\" stroke=\"" + c +
         "\" stroke-width=\"1.6\"/>\n";
    for (const TPoint& p : *points) {
      const bool out = p.Centivolts < key.Low || p.Centivolts > key.High;
      s += "<circle cx=\"" + Num(a.X(p.StartedMs)) + "\" cy=\"" + Num(a.Y(double(p.Centivolts))) +
           "\" r=\"" + (out ? "3.5" : "2.2") + "\" fill=\"" + (out ? Bad : c) + "\"><title>" +
           XmlText(PointTitle(key, p, runs)) + "</title></circle>\n";
    }
  }
  return s + "</svg></figure>\n";
}

// A reading's subgroups in time order: each subgroup's mean against the centre line and its
// limits; a subgroup outside them in red; stuck readings marked apart below the plot.
std::string ControlChart(const TControlChart& c) {
  TFrame f;
  f.Width = 560;
  f.Height = 230;
  f.Bottom = 36;
  const std::string name = ReadingName(c.Key);
  std::string s = "<figure><figcaption>" + XmlText(name) + " <span class=\"window\">" +
                  XmlText(Window(c.Key)) + "</span></figcaption>\n";
  std::vector<const TControlPoint*> drawn;
  for (const TControlPoint& p : c.Points)
    if (p.Count > 0) drawn.push_back(&p);
  if (drawn.empty()) return s + Empty(f, "No readings to chart") + "</figure>\n";
  double lo = c.Centre, hi = c.Centre;
  for (const TControlPoint* p : drawn)
    for (double v : {p->Mean, p->Lower, p->Upper}) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  // Subgroups' means lie much closer together than single readings: the axis goes down to
  // hundredths of a centivolt.
  const double pad = std::max(0.05, (hi - lo) * 0.06);
  lo -= pad;
  hi += pad;
  TScale scale;
  for (double decade = 0.01; decade <= 1e4; decade *= 10) {
    const double steps[] = {decade, 2 * decade, 5 * decade};
    const double* fit = std::find_if(std::begin(steps), std::end(steps),
                                     [&](double step) { return (hi - lo) / step <= 5; });
    if (fit != std::end(steps)) {
      scale.Step = *fit;
      break;
    }
  }
  scale.Lo = std::floor(lo / scale.Step) * scale.Step;
  scale.Hi = std::max(std::ceil(hi / scale.Step) * scale.Step, scale.Lo + scale.Step);
  const double plotBottom = f.Top + f.PlotH();
  const auto y = [&](double cv) {
    const double v = std::clamp(cv, scale.Lo, scale.Hi);
    return f.Top + f.PlotH() * (1 - (v - scale.Lo) / (scale.Hi - scale.Lo));
  };
  const double slot = f.PlotW() / double(c.Points.size());
  const auto x = [&](std::size_t i) { return f.Left + slot * (double(i) + 0.5); };
  s += SvgOpen(f, "Control chart of " + name);
  const int decimals = scale.Step < 0.1 ? 4 : scale.Step < 1 ? 3 : scale.Step < 10 ? 2 : 1;
  for (int i = 0; i <= 12; ++i) {
    const double cv = scale.Lo + scale.Step * i;
    if (cv > scale.Hi + scale.Step * 1e-6) break;
    s += Line(f.Left, y(cv), f.Left + f.PlotW(), y(cv), "class=\"grid\"");
    s += Text(f.Left - 6, y(cv) + 4, Fixed(cv / 100, decimals),
              "text-anchor=\"end\" class=\"tick\"");
  }
  // The limits step with the subgroups' sizes.
  std::string upper, lower, means, marks;
  for (std::size_t i = 0; i < c.Points.size(); ++i) {
    const TControlPoint& p = c.Points[i];
    const std::string when = c.RunsEach ? Minute(p.FromMs) + " UTC" : Day(p.FromMs);
    if (p.Stuck > 0)
      marks += Rect(x(i) - std::max(1.0, slot * 0.3), plotBottom + 4, std::max(2.0, slot * 0.6), 5,
                    std::string("fill=\"") + Bad + "\"") +
               "><title>" +
               XmlText(when + ": " + std::to_string(p.Stuck) + " stuck " +
                       (p.Stuck == 1 ? "reading" : "readings") + ", left out") +
               "</title></rect>\n";
    if (p.Count == 0) continue;
    const double left = x(i) - slot / 2, right = x(i) + slot / 2;
    upper += Num(left) + "," + Num(y(p.Upper)) + " " + Num(right) + "," + Num(y(p.Upper)) + " ";
    lower += Num(left) + "," + Num(y(p.Lower)) + " " + Num(right) + "," + Num(y(p.Lower)) + " ";
    means += Num(x(i)) + "," + Num(y(p.Mean)) + " ";
  }
  s += Line(f.Left, y(c.Centre), f.Left + f.PlotW(), y(c.Centre), "class=\"mean\"");
  for (const std::string* limit : {&upper, &lower})
    s += "<polyline points=\"" + *limit + "\" fill=\"none\" class=\"sigma\"/>\n";
  s += "<polyline points=\"" + means + "\" fill=\"none\" stroke=\"#1565c0\" stroke-width=\"1\"/>\n";
  for (std::size_t i = 0; i < c.Points.size(); ++i) {
    const TControlPoint& p = c.Points[i];
    if (p.Count == 0) continue;
    const std::string when = c.RunsEach ? Minute(p.FromMs) + " UTC" : Day(p.FromMs);
    s += "<circle cx=\"" + Num(x(i)) + "\" cy=\"" + Num(y(p.Mean)) + "\" r=\"" +
         (p.Outside() ? "3" : "1.8") + "\" fill=\"" + (p.Outside() ? Bad : "#1565c0") +
         "\"><title>" +
         XmlText(when + ": " + std::to_string(p.Count) + " readings, mean " +
                 Fixed(p.Mean / 100, 3) + " V, limits " + Fixed(p.Lower / 100, 3) + " to " +
                 Fixed(p.Upper / 100, 3) + " V") +
         "</title></circle>\n";
  }
  s += marks;
  const std::string first =
      c.RunsEach ? Minute(c.Points.front().FromMs) : Day(c.Points.front().FromMs);
  const std::string last =
      c.RunsEach ? Minute(c.Points.back().FromMs) : Day(c.Points.back().FromMs);
  s += Text(f.Left, f.Height - 6, first, "text-anchor=\"start\" class=\"tick\"");
  s += Text(f.Left + f.PlotW(), f.Height - 6, last, "text-anchor=\"end\" class=\"tick\"");
  s += "</svg>\n<p class=\"note\">" + std::to_string(c.Points.size()) +
       (c.RunsEach ? " subgroups of " + std::to_string(c.RunsEach) +
                         " runs in a row, the newest, "
                         "read from the runs"
                   : std::string(c.Points.size() == 1 ? " day" : " days") +
                         (c.FromTotals ? ", added up from the store's running totals"
                                       : ", read from the runs")) +
       ": " + std::to_string(c.Count) + " readings, centre " + Fixed(c.Centre / 100, 4) +
       " V; each point a subgroup's mean, the limits "
       "three standard errors of it from the centre (the standard deviation " +
       Fixed(c.Sigma / 100, 3) + " V pooled within the subgroups). " + std::to_string(c.Stuck) +
       (c.Stuck == 1 ? " reading" : " readings") +
       " of a line that never moved, marked in red below the plot, left out.</p>\n";
  return s + "</figure>\n";
}

// Readings in connector order, then as a run takes them.
std::vector<TReadingKey> KeysInOrder(const TSummary& s) {
  std::set<TReadingKey> keys;
  for (const auto& [key, bands] : s.Bands)
    keys.insert(key);
  for (std::size_t i = 0; i < s.Drawn && i < s.Watched.size(); ++i)
    for (const auto& [key, points] : s.Watched[i].Spread)
      keys.insert(key);
  std::vector<TReadingKey> ordered(keys.begin(), keys.end());
  const auto rank = [](const TReadingKey& k) {
    std::size_t i = 0;
    while (i < Pins().size() && Pins()[i].Pin != k.Pin)
      ++i;
    return std::tuple{k.Command == 0xA5, i, k.DriveWord & 0x3FFF, k.DriveWord, k.Low, k.High};
  };
  std::stable_sort(ordered.begin(), ordered.end(),
                   [&](const TReadingKey& a, const TReadingKey& b) { return rank(a) < rank(b); });
  return ordered;
}

std::string YieldCell(const TYieldRow& r) {
  const auto share = [&](std::int64_t n) {
    return r.Programmers ? Fixed(100.0 * double(n) / double(r.Programmers), 1) : std::string("-");
  };
  return share(r.FirstPass) + " / " + share(r.Final);
}

// The most stations that many programmers were first tested at, in their order.
std::vector<TYieldRow> Busiest(const std::vector<TYieldRow>& stations, std::size_t most) {
  if (stations.size() <= most) return stations;
  std::vector<std::size_t> order(stations.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return stations[a].Programmers > stations[b].Programmers;
  });
  order.resize(most);
  std::sort(order.begin(), order.end());
  std::vector<TYieldRow> busiest;
  for (const std::size_t i : order)
    busiest.push_back(stations[i]);
  return busiest;
}

std::string YieldTable(const std::vector<TYieldRow>& all) {
  const std::vector<TYieldRow> rows = Busiest(all, ShownStations);
  std::string s =
      "<table class=\"compact\">\n<thead><tr><th>station</th><th class=\"num\">programmers</th>"
      "<th class=\"num\">first pass</th><th class=\"num\">final</th></tr></thead>\n<tbody>\n";
  for (const TYieldRow& r : rows)
    s += "<tr><td>" + Cell(r.Key, 60) + "</td><td class=\"num\">" + std::to_string(r.Programmers) +
         "</td><td class=\"num\">" + Percent(r.FirstPass, r.Programmers) +
         "</td><td class=\"num\">" + Percent(r.Final, r.Programmers) + "</td></tr>\n";
  s += "</tbody>\n</table>\n";
  if (all.size() > rows.size()) s += LeftOut(all.size() - rows.size(), "station", "stations");
  return s;
}

// Ports down, stations across: first pass / final in each cell.
std::string PortTable(const std::vector<TYieldRow>& allStations,
                      const std::vector<TYieldRow>& ports) {
  const std::vector<TYieldRow> stations = Busiest(allStations, ShownColumns);
  std::set<std::string> shown;
  for (const TYieldRow& st : stations)
    shown.insert(st.Key);
  using TCells = std::map<std::string, const TYieldRow*>;  // by station
  std::map<std::string, TCells> byPort;
  for (const TYieldRow& r : ports)
    if (shown.contains(r.Station)) byPort[r.Key][r.Station] = &r;
  // The ports in natural order, each name's key made once.
  std::vector<std::pair<TNaturalKey, const TCells*>> grid;
  grid.reserve(byPort.size());
  for (const auto& [port, cells] : byPort)
    grid.emplace_back(TNaturalKey(port), &cells);
  std::sort(grid.begin(), grid.end(),
            [](const auto& a, const auto& b) { return NaturalBefore(a.first, b.first); });
  std::string s = "<table class=\"compact\">\n<thead><tr><th>port</th>";
  for (const TYieldRow& st : stations)
    s += "<th class=\"num\">" + Cell(st.Key, 40) + "</th>";
  s += "</tr></thead>\n<tbody>\n";
  std::size_t rows = 0;
  for (const auto& [port, cells] : grid) {
    if (rows++ == ShownPorts) break;
    s += "<tr><td>" + Cell(std::string(port.Name), 60) + "</td>";
    for (const TYieldRow& st : stations) {
      const auto it = cells->find(st.Key);
      s += it == cells->end()
               ? std::string("<td class=\"num\">-</td>")
               : "<td class=\"num\" title=\"" + std::to_string(it->second->Programmers) +
                     " programmers\">" + YieldCell(*it->second) + "</td>";
    }
    s += "</tr>\n";
  }
  s += "</tbody>\n</table>\n";
  if (grid.size() > ShownPorts) s += LeftOut(grid.size() - ShownPorts, "port", "ports");
  if (allStations.size() > stations.size())
    s += LeftOut(allStations.size() - stations.size(), "station's ports", "stations' ports");
  return s;
}

std::string VersionWord(const std::optional<std::int64_t>& v) {
  return v && *v >= 0 && *v <= 255 ? VersionText(static_cast<std::uint8_t>(*v)) : "-";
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
.card { background: #fff; border-radius: 8px; padding: 10px 16px; min-width: 120px;
        box-shadow: 0 1px 2px rgba(0,0,0,.08); }
.card b { display: block; font-size: 24px; font-weight: 600; }
.card span { color: #6b7280; font-size: 12px; text-transform: uppercase; letter-spacing: .04em; }
.row { display: grid; grid-template-columns: repeat(auto-fit, minmax(460px, 1fr)); gap: 18px; }
section, .panel { background: #fff; border-radius: 8px; padding: 14px 18px;
                  box-shadow: 0 1px 2px rgba(0,0,0,.08); margin-bottom: 18px; }
h2 { font-size: 16px; margin: 0 0 8px; font-weight: 600; }
h3 { font-size: 13px; margin: 10px 0 4px; font-weight: 600; color: #374151; }
.lines { display: grid; grid-template-columns: repeat(auto-fill, minmax(320px, 1fr)); gap: 8px 18px; }
figure { margin: 0; }
figcaption { font-weight: 600; font-size: 13px; margin: 4px 0 0 44px; }
figcaption .window { font-weight: 400; color: #6b7280; font-size: 12px; }
svg { width: 100%; height: auto; display: block; }
svg text { font-family: "DejaVu Sans", system-ui, sans-serif; }
svg .tick { font-size: 11px; fill: #6b7280; }
svg .limit { fill: #2e7d32; }
svg .value { font-size: 12px; fill: #1f2937; font-weight: 600; }
svg .strong { fill: #1f2937; font-weight: 600; }
svg .muted { font-size: 14px; fill: #9ca3af; }
svg .grid { stroke: #e5e7eb; stroke-width: 1; }
svg .band { fill: #2e7d32; fill-opacity: .07; stroke: #2e7d32; stroke-opacity: .5;
            stroke-dasharray: 4 3; }
svg .marginal { fill: #f9a825; fill-opacity: .16; }
svg .mean { stroke: #1f2937; stroke-width: 1.2; }
svg .sigma { stroke: #c62828; stroke-width: 1; stroke-dasharray: 5 3; }
.note { color: #6b7280; font-size: 12px; margin: 6px 0 0; }
table { border-collapse: collapse; width: 100%; font-size: 13px; }
th { text-align: left; font-weight: 600; color: #374151; border-bottom: 2px solid #e5e7eb;
     padding: 6px 8px; position: sticky; top: 0; background: #fff; }
td { border-bottom: 1px solid #f0f0f0; padding: 5px 8px; vertical-align: top; }
td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
table.compact { width: auto; min-width: 50%; }
.v { display: inline-block; padding: 1px 8px; border-radius: 10px; font-size: 12px; font-weight: 600; }
.v.good { background: #e8f5e9; color: #2e7d32; }
.v.bad { background: #ffebee; color: #c62828; }
.v.other { background: #fff8e1; color: #8d6e00; }
.legend { display: flex; flex-wrap: wrap; gap: 6px 16px; font-size: 12px; color: #4b5563;
          margin: 0 0 6px; }
.legend i { display: inline-block; width: 18px; height: 10px; vertical-align: middle; margin-right: 4px; }
.watch li { margin: 2px 0; }
.watch b { font-weight: 600; }
.tables { display: flex; flex-wrap: wrap; gap: 8px 32px; }
@page { size: A4; margin: 12mm; }
@media print {
  body { background: #fff; font-size: 10pt; }
  header { -webkit-print-color-adjust: exact; print-color-adjust: exact; padding: 8px 0; }
  main { padding: 8px 0; max-width: none; }
  section, .panel, .card { box-shadow: none; border: 1px solid #d1d5db; }
  section, figure, tr { break-inside: avoid; }
  svg, .legend i, .v { -webkit-print-color-adjust: exact; print-color-adjust: exact; }
  .row { grid-template-columns: 1fr; }
  .lines { grid-template-columns: repeat(2, 1fr); }
  th { position: static; }
}
)";

std::string Legend(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string s = "<div class=\"legend\">";
  for (const auto& [style, label] : items)
    s += "<span><i style=\"" + style + "\"></i>" + XmlText(label) + "</span>";
  return s + "</div>\n";
}

}  // namespace

void WriteHtmlReport(std::ostream& out, const TSummary& s, const std::string& selection,
                     std::int64_t generatedMs, const std::string& historyCommand,
                     const std::vector<TFleetStation>* stations) {
  const TReportFigures figures = FiguresOf(s, generatedMs);
  const std::int64_t runs = figures.Runs, good = figures.Good, tests = figures.Tests;
  const std::int64_t fromMs = figures.FromMs, toMs = figures.ToMs;
  const TBinning& bins = figures.Bins;
  const TYield& yield = figures.Yield;

  out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      << "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      << "<title>KIV-PROG results - " << XmlText(selection) << "</title>\n"
      << "<style>" << Style << "</style>\n</head>\n<body>\n"
      << "<header><h1>KIV-PROG results</h1><p>" << XmlText(selection) << " &middot; ";
  if (!s.Days.empty()) out << Day(fromMs) << " to " << Day(toMs - 1) << " &middot; ";
  out << "generated " << Minute(generatedMs) << " UTC</p></header>\n<main>\n";

  const auto card = [&](const std::string& value, const std::string& label) {
    out << "<div class=\"card\"><b>" << XmlText(value) << "</b><span>" << XmlText(label)
        << "</span></div>\n";
  };
  out << "<div class=\"cards\">\n";
  card(std::to_string(runs), "runs");
  card(Percent(good, runs), "good");
  card(std::to_string(tests) + " / " + std::to_string(runs - tests), "tests / updates");
  card(std::to_string(yield.All.Programmers), "programmers tested");
  card(Percent(yield.All.FirstPass, yield.All.Programmers), "first-pass yield");
  card(Percent(yield.All.Final, yield.All.Programmers), "final yield");
  card(std::to_string(s.Stations.size()), s.Stations.size() == 1 ? "station" : "stations");
  out << "</div>\n";

  // What to look at first: every programmer judged on all of its runs, the most at risk listed.
  const std::vector<TWatch>& watch = figures.Watch;
  out << "<section class=\"watch\"><h2>Watch list</h2>\n";
  if (watch.empty()) {
    out << "<p class=\"note\">No programmer moved toward a limit or reads within "
        << int(MarginalShare * 100) << " % of its window's width from one.</p>\n";
  } else {
    out << "<table>\n<thead><tr><th>programmer</th><th>reading</th><th class=\"num\">runs</th>"
           "<th class=\"num\">first runs</th><th class=\"num\">last runs</th>"
           "<th class=\"num\">trend</th><th class=\"num\">limit</th>"
           "<th class=\"num\">to the limit</th><th>why</th></tr></thead>\n<tbody>\n";
    for (std::size_t i = 0; i < watch.size() && i < WatchListShown; ++i) {
      const TWatch& w = watch[i];
      out << "<tr><td>" << Cell(w.Serial, 60) << "</td><td>" << XmlText(ReadingName(w.Key))
          << "</td><td class=\"num\">" << w.Runs << "</td><td class=\"num\">" << Volts(w.Before)
          << "</td><td class=\"num\">" << Volts(w.Now) << "</td><td class=\"num\">"
          << (w.Trend() >= 0 ? "+" : "") << Fixed(w.Trend() / 100, 2) << " V</td><td class=\"num\">"
          << Volts(double(w.Limit)) << "</td><td class=\"num\">"
          << Fixed(std::abs(double(w.Limit) - w.Now) / 100, 2) << " V</td><td>" << XmlText(w.Why)
          << "</td></tr>\n";
    }
    out << "</tbody>\n</table>\n";
    if (watch.size() > WatchListShown)
      out << "<p class=\"note\">The " << WatchListShown << " most at risk of " << watch.size()
          << " readings of programmers named.</p>\n";
  }
  out << "<p class=\"note\">Looked at: every one of the " << yield.All.Programmers
      << " programmers tested, on all of its runs, "
      << (s.TrendsFromStore ? "from the store's trends, kept as it records"
                            : "read from the runs (the store's trends, kept per programmer over "
                              "all its runs, do not answer this selection)")
      << ". A reading's trend: the median of its last runs against the median of its first "
         "(half its runs, up to "
      << TrendRuns << " at each end); listed when it moved toward a limit by "
      << int(MarginalShare * 100) << " % of its window's width and ends within "
      << int(NearShare * 100) << " % of it, or lies within " << int(MarginalShare * 100)
      << " % of a limit; nearest their limit first.</p>\n</section>\n";

  const std::string rateLegend = Legend({{std::string("background:") + Good, "95 % good or more"},
                                         {std::string("background:") + Amber, "80 to 95 %"},
                                         {std::string("background:") + Bad, "below 80 %"}});
  out << "<section><h2>Pass rate per " << BinWidthName(bins.Width) << "</h2>\n"
      << rateLegend << "<div class=\"row\">\n<figure><figcaption>Tests</figcaption>\n"
      << PassRateChart(bins, TJob::Test) << "</figure>\n<figure><figcaption>Updates</figcaption>\n"
      << PassRateChart(bins, TJob::Update) << "</figure>\n</div>\n"
      << "<p class=\"note\">The whole period, " << bins.Bins.size() << " "
      << BinWidthName(bins.Width) << (bins.Bins.size() == 1 ? "" : "s")
      << "; hover a bar for its runs.</p>\n</section>\n";

  out << "<div class=\"row\">\n<section><h2>Yield per " << BinWidthName(bins.Width) << "</h2>\n"
      << Legend({{"background:#1565c0", "first pass (the programmer's first test run passed)"},
                 {std::string("background:") + Good, "final (its last test run passed)"}})
      << YieldChart(yield) << YieldTable(yield.PerStation)
      << "<h3>Per port: first pass / final yield in %</h3>\n"
      << PortTable(yield.PerStation, yield.PerPort)
      << "</section>\n<section><h2>Failures per line</h2>\n"
      << FailuresPerLine(s.LineFailures) << "</section>\n</div>\n";

  // Readings: every judged reading's chart, the programmers watched in colour.
  const std::vector<TReadingKey> keys = KeysInOrder(s);
  std::vector<std::pair<std::string, std::string>> items;
  const std::size_t drawn = std::min(s.Drawn, s.Watched.size());
  for (std::size_t i = 0; i < drawn; ++i)
    items.push_back({std::string("background:") + SeriesColours[i % std::size(SeriesColours)],
                     Clip(s.Watched[i].Serial, 40)});
  items.push_back(
      {std::string("background:") + Grey + ";opacity:.5",
       "every test run: least to most per " +
           (s.BandDays > 1 ? std::to_string(s.BandDays) + " days" : std::string("day")) +
           ", and the mean"});
  items.push_back({"background:rgba(46,125,50,.12);border:1px dashed #2e7d32", "window"});
  items.push_back({"background:rgba(249,168,37,.3)", "marginal band"});
  items.push_back(
      {std::string("background:") + Bad + ";width:10px;border-radius:5px", "outside the window"});
  out << "<section><h2>Readings per programmer, against their windows</h2>\n"
      << Legend(items) << "<div class=\"lines\">\n";
  static const std::vector<TPoint> none;
  static const std::vector<TSubgroup> noBands;
  std::size_t chartBytes = 0, chartsLeft = 0;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const TReadingKey& key = keys[k];
    const auto it = s.Bands.find(key);
    std::vector<std::pair<std::string, const std::vector<TPoint>*>> watched;
    for (std::size_t i = 0; i < drawn; ++i) {
      const TWatched& w = s.Watched[i];
      const auto wi = w.Spread.find(key);
      watched.push_back({w.Serial, wi == w.Spread.end() ? &none : &wi->second});
    }
    const std::string chart = VoltageChart(key, it == s.Bands.end() ? noBands : it->second,
                                           s.BandDays, watched, s.Runs, fromMs, toMs);
    if (chartBytes + chart.size() > ChartBytes) {
      chartsLeft = keys.size() - k;  // the rest is not drawn at all: its drawing could be huge
      break;
    }
    chartBytes += chart.size();
    out << chart;
  }
  out << "</div>\n";
  if (chartsLeft > 0) out << LeftOut(chartsLeft, "reading's chart", "readings' charts");
  if (keys.empty()) out << "<p class=\"note\">No judged readings in the selection.</p>\n";
  out << "<p class=\"note\">Grey: every reading of the " << s.TestRuns << " test runs, "
      << (s.FromTotals ? "added up from the store's running totals" : "read from the runs")
      << ": the band runs from the least to the most of each "
      << (s.BandDays > 1 ? std::to_string(s.BandDays) + " days" : std::string("day"))
      << ", the line is their mean, a red mark a stretch with readings outside the window (stuck "
         "readings left out, as in capability); in colour: up to "
      << TSummaryLimits{}.WatchedPoints << " runs of each of the " << drawn
      << " programmers first on the watch list. Hover a coloured or red point for its serial, "
         "station, port, time and value.</p>\n</section>\n";

  // Capability of every judged reading, lowest Cpk first.
  const auto& capability = figures.Capability;
  const std::int64_t stuck = figures.Stuck;
  out << "<section><h2>Capability</h2>\n<table>\n<thead><tr><th>reading</th><th>window</th>"
         "<th class=\"num\">count</th><th class=\"num\">mean</th><th class=\"num\">sd</th>"
         "<th class=\"num\">Cpk</th><th class=\"num\">marginal</th></tr></thead>\n<tbody>\n";
  for (std::size_t i = 0; i < capability.size() && i < ShownReadings; ++i) {
    const auto& [key, c] = capability[i];
    const char* cls = !c.Cpk ? "other" : *c.Cpk >= 1.33 ? "good" : *c.Cpk >= 1 ? "other" : "bad";
    out << "<tr><td>" << XmlText(ReadingName(key)) << "</td><td>" << XmlText(Window(key))
        << "</td><td class=\"num\">" << c.Count << "</td><td class=\"num\">" << Volts(c.Mean)
        << "</td><td class=\"num\">" << Fixed(c.Sd / 100, 3) << " V</td><td class=\"num\">"
        << "<span class=\"v " << cls << "\">" << (c.Cpk ? Fixed(*c.Cpk, 2) : "-")
        << "</span></td><td class=\"num\">" << Fixed(c.Marginal * 100, 1) << " %</td></tr>\n";
  }
  if (capability.empty()) out << "<tr><td colspan=\"7\">No judged readings</td></tr>\n";
  out << "</tbody>\n</table>\n";
  if (capability.size() > ShownReadings)
    out << LeftOut(capability.size() - ShownReadings, "reading", "readings");
  out << "<p class=\"note\">Every judged reading of the " << s.TestRuns << " test runs, "
      << (s.FromTotals ? "added up from the store's running totals"
                       : "read from the runs (the store's totals, kept per day, station and "
                         "port, do not answer this selection)")
      << "; " << stuck << (stuck == 1 ? " reading" : " readings")
      << " of a line that never moved (outside its window by more than the window's width) left "
         "out. Cpk: the distance from the mean to the nearer limit in three standard deviations "
         "(1.33 or more is capable).</p>\n";
  out << "<div class=\"row\">\n";
  for (const TChartData& data : s.Charts) {
    const auto totals = s.Readings.find(data.Key);
    const TCapability c =
        totals == s.Readings.end() ? TCapability{} : CapabilityOf(data.Key, totals->second);
    const std::string chart = ControlChart(ControlChartOf(data));
    if (chartBytes + chart.size() > ChartBytes) continue;
    chartBytes += chart.size();
    out << "<div><h3>Control chart: Cpk " << (c.Cpk ? Fixed(*c.Cpk, 2) : "-") << "</h3>\n"
        << chart << "</div>\n";
  }
  out << "</div>\n</section>\n";

  // Updates.
  out << "<section><h2>Updates</h2>\n<div class=\"tables\">\n<table class=\"compact\">\n"
         "<thead><tr><th>firmware</th><th>verdict</th><th class=\"num\">updates</th></tr>"
         "</thead>\n<tbody>\n";
  for (std::size_t i = 0; i < s.Transitions.size() && i < ShownTransitions; ++i) {
    const TTransition& t = s.Transitions[i];
    out << "<tr><td>" << VersionWord(t.Before) << " &rarr; " << VersionWord(t.After) << "</td><td>"
        << VerdictName(t.Verdict) << "</td><td class=\"num\">" << t.Count << "</td></tr>\n";
  }
  if (s.Transitions.empty()) out << "<tr><td colspan=\"3\">No updates</td></tr>\n";
  out << "</tbody>\n</table>\n";
  if (s.Transitions.size() > ShownTransitions)
    out << LeftOut(s.Transitions.size() - ShownTransitions, "transition", "transitions");
  out << "<table class=\"compact\">\n<thead><tr><th>failed at step</th>"
         "<th class=\"num\">updates</th></tr></thead>\n<tbody>\n";
  for (const auto& [step, n] : s.FailedUpdateSteps)
    out << "<tr><td>" << Cell(step) << "</td><td class=\"num\">" << n << "</td></tr>\n";
  if (s.FailedUpdateSteps.empty()) out << "<tr><td colspan=\"2\">No failed updates</td></tr>\n";
  out << "</tbody>\n</table>\n</div>\n</section>\n";

  if (stations) {
    // What each station runs and did last, by its newest heartbeat; the states as kivprog fleet
    // tells them.
    out << "<section><h2>Stations</h2>\n<table>\n<thead><tr><th>Station</th><th>State</th>"
           "<th>Last beat (UTC)</th><th>Group</th><th>Bundle</th><th>Version</th><th>Plugged</th>"
           "<th>Busy</th><th>Spool</th><th>Last run (UTC)</th><th>Verdict</th></tr></thead>\n"
           "<tbody>\n";
    const auto when = [](std::int64_t ms) { return IsoTime(ms).substr(0, 19).replace(10, 1, " "); };
    std::size_t shown = 0;
    for (const TFleetStation& f : *stations) {
      if (shown++ == MaxReportStations) {
        out << "<tr><td colspan=\"11\">" << stations->size() - MaxReportStations
            << " stations more: kivprog fleet lists them all</td></tr>\n";
        break;
      }
      const THeartbeat& b = f.Beat;
      const char* cls = f.State == TStationState::Alive   ? "good"
                        : f.State == TStationState::Stale ? "other"
                                                          : "bad";
      out << "<tr><td>" << XmlText(b.Station) << "</td><td><span class=\"v " << cls << "\">"
          << StateWord(f.State) << "</span></td><td>" << when(f.AtMs) << "</td><td>"
          << XmlText(b.Group.empty() ? "-" : b.Group) << "</td><td>"
          << XmlText(b.Bundle.empty() ? "-" : b.Bundle) << "</td><td class=\"num\">"
          << (b.BundleVersion ? std::to_string(b.BundleVersion) : "-") << "</td><td class=\"num\">"
          << b.Plugged << "</td><td class=\"num\">" << b.Busy << "</td><td class=\"num\">"
          << (b.Backlog ? std::to_string(*b.Backlog) : "-") << "</td><td>"
          << (b.LastRunMs ? when(*b.LastRunMs) : "-") << "</td><td>"
          << XmlText(b.LastVerdict.empty() ? "-" : b.LastVerdict) << "</td></tr>\n";
    }
    if (stations->empty()) out << "<tr><td colspan=\"11\">No station has beaten</td></tr>\n";
    out << "</tbody>\n</table>\n</section>\n";
  }

  out << "<section><h2>Runs</h2>\n<table>\n<thead><tr><th>Started (UTC)</th><th>Job</th>"
         "<th>Verdict</th><th>Serial</th><th>Station</th><th>Operator</th><th>Order</th>"
         "<th>Port</th><th>Time</th><th>Limits / image</th><th>Bundle</th><th>Failed lines / "
         "failure</th></tr></thead>\n"
         "<tbody>\n";
  for (const TRunRecord& r : s.Newest) {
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
    out << "<tr><td>" << IsoTime(r.StartedMs).substr(0, 19).replace(10, 1, " ") << "</td><td>"
        << Cell(JobName(r)) << "</td><td><span class=\"v " << cls << "\">" << Cell(VerdictName(r))
        << "</span></td><td>" << Cell(r.Serial.value_or("-")) << "</td><td>" << Cell(r.Station)
        << "</td><td>" << Cell(r.Operator.value_or("-")) << "</td><td>"
        << Cell(r.Order.value_or("-")) << "</td><td>" << Cell(r.Port) << "</td><td class=\"num\">"
        << Fixed(double(r.DurationMs) / 1000, 1) << " s</td><td title=\""
        << Cell(r.CarriedSha256 ? *r.CarriedSha256 : r.LimitsSha256.value_or("")) << "\">"
        << Cell(r.CarriedSha256 ? "image " + r.CarriedSha256->substr(0, 12) : LimitsLabel(r))
        << "</td><td title=\"" << Cell(r.Bundle ? r.Bundle->Sha256 : "") << "\">"
        << Cell(r.Bundle ? BundleLabel(*r.Bundle) : "-") << "</td><td>" << Cell(failure, 400)
        << "</td></tr>\n";
  }
  out << "</tbody>\n</table>\n";
  if (const std::int64_t more = runs - std::int64_t(s.Newest.size()); more > 0)
    out << "<p class=\"note\">The newest " << s.Newest.size() << " of " << runs << " runs; " << more
        << (more == 1 ? " more is" : " more are") << " in the history: <code>"
        << XmlText(historyCommand) << "</code></p>\n";
  if (runs == 0) out << "<p class=\"note\">No runs match the selection.</p>\n";
  out << "</section>\n</main>\n</body>\n</html>\n";
}

}  // namespace kiv::results
