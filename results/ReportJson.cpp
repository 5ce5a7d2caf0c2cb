#include "ReportJson.h"

#include <algorithm>
#include <cmath>

#include "Analytics.h"
#include "Format.h"
#include "PinPlan.h"
#include "RunJson.h"

namespace kiv::results {

using nlohmann::ordered_json;

namespace {

// Nothing that is not finite reaches a reader: JSON has no word for it.
ordered_json Number(double v) {
  return std::isfinite(v) ? ordered_json(v) : ordered_json();
}

ordered_json Share(std::int64_t part, std::int64_t all) {
  return all > 0 ? ordered_json(double(part) / double(all)) : ordered_json();
}

ordered_json Version(const std::optional<std::int64_t>& v) {
  if (!v || *v < 0 || *v > 255) return nullptr;
  return VersionText(static_cast<std::uint8_t>(*v));
}

// A judged reading as the run object names its parts, with the name the report gives it.
ordered_json Reading(const TReadingKey& k) {
  return {{"reading", Plan::ReadingName(k.Command, k.Pin, static_cast<std::uint16_t>(k.DriveWord))},
          {"command", k.Command == 0xA5 ? "A5" : "A3"},
          {"pin", k.Pin != 0 ? ordered_json(k.Pin) : ordered_json()},
          {"driveWord", HexWord(static_cast<std::uint16_t>(k.DriveWord))},
          {"low", k.Low},
          {"high", k.High},
          {"oneSided", OneSided(k)}};
}

ordered_json Yield(const TYieldCount& y) {
  return {{"programmers", y.Programmers},
          {"firstPass", y.FirstPass},
          {"final", y.Final},
          {"firstPassShare", Share(y.FirstPass, y.Programmers)},
          {"finalShare", Share(y.Final, y.Programmers)}};
}

ordered_json Bins(const TReportFigures& f) {
  ordered_json bins = ordered_json::array();
  for (std::size_t i = 0; i < f.Bins.Bins.size(); ++i) {
    const TBin& b = f.Bins.Bins[i];
    ordered_json bin = {{"from", IsoTime(b.FirstDay * DayMs).substr(0, 10)},
                        {"label", b.Label},
                        {"tests", b.TestRuns},
                        {"testsGood", b.TestGood},
                        {"updates", b.UpdateRuns},
                        {"updatesGood", b.UpdateGood}};
    if (i < f.Yield.PerBin.size()) bin["yield"] = Yield(f.Yield.PerBin[i]);
    bins.push_back(std::move(bin));
  }
  return {{"width", BinWidthName(f.Bins.Width)}, {"bins", bins}};
}

ordered_json Capability(const TSummary& s, const TReportFigures& f) {
  ordered_json readings = ordered_json::array();
  for (const auto& [key, c] : f.Capability) {
    const TReadingTotals& t = s.Readings.at(key);
    ordered_json r = Reading(key);
    r["count"] = c.Count;
    r["mean"] = c.Count > 0 ? Number(c.Mean) : ordered_json();
    r["sd"] = c.Count > 1 ? Number(c.Sd) : ordered_json();
    r["cpk"] = c.Cpk ? Number(*c.Cpk) : ordered_json();
    r["marginalShare"] = Share(t.Marginal, t.Count);
    r["marginal"] = t.Marginal;
    r["outside"] = t.Outside;
    r["stuck"] = t.Stuck;
    r["least"] = t.Least ? ordered_json(*t.Least) : ordered_json();
    r["most"] = t.Most ? ordered_json(*t.Most) : ordered_json();
    readings.push_back(std::move(r));
  }
  return {{"computedFrom", s.FromTotals ? "totals" : "runs"},
          {"testRuns", s.TestRuns},
          {"stuck", f.Stuck},
          {"readings", readings}};
}

// A reading's control chart as the HTML report draws it: every subgroup's mean with its limits.
ordered_json ControlChart(const TControlChart& c) {
  ordered_json chart = Reading(c.Key);
  chart["subgroup"] = c.RunsEach ? "runs" : "day";
  chart["runsEach"] = c.RunsEach ? ordered_json(c.RunsEach) : ordered_json();
  chart["computedFrom"] = c.FromTotals ? "totals" : "runs";
  chart["count"] = c.Count;
  chart["stuck"] = c.Stuck;
  chart["centre"] = c.Count > 0 ? Number(c.Centre) : ordered_json();
  // Pooled within the subgroups: none without a subgroup of two readings or more.
  const bool spread = std::any_of(c.Points.begin(), c.Points.end(),
                                  [](const TControlPoint& p) { return p.Count > 1; });
  chart["sigma"] = spread ? Number(c.Sigma) : ordered_json();
  ordered_json points = ordered_json::array();
  for (const TControlPoint& p : c.Points) {
    const bool some = p.Count > 0;
    points.push_back({{"from", IsoTime(p.FromMs)},
                      {"count", p.Count},
                      {"stuck", p.Stuck},
                      {"mean", some ? Number(p.Mean) : ordered_json()},
                      {"lower", some ? Number(p.Lower) : ordered_json()},
                      {"upper", some ? Number(p.Upper) : ordered_json()},
                      {"outside", p.Outside()}});
  }
  chart["points"] = std::move(points);
  return chart;
}

}  // namespace

ordered_json ReportObject(const TSummary& s, const std::string& selection,
                          std::int64_t generatedMs) {
  const TReportFigures f = FiguresOf(s, generatedMs);
  ordered_json j;
  j["schemaVersion"] = ReportSchemaVersion;
  j["generatedAt"] = IsoTime(generatedMs);
  j["selection"] = selection;
  j["period"] = {{"from", IsoTime(f.FromMs)}, {"until", IsoTime(f.ToMs)}};
  j["runs"] = {
      {"all", f.Runs}, {"good", f.Good}, {"tests", f.Tests}, {"updates", f.Runs - f.Tests}};
  j["stations"] = s.Stations;

  ordered_json yield = Yield(f.Yield.All);
  ordered_json stations = ordered_json::array(), ports = ordered_json::array();
  for (const TYieldRow& r : f.Yield.PerStation) {
    ordered_json row = {{"station", r.Key}};
    row.update(Yield(r));
    stations.push_back(std::move(row));
  }
  for (const TYieldRow& r : f.Yield.PerPort) {
    ordered_json row = {{"station", r.Station}, {"port", r.Key}};
    row.update(Yield(r));
    ports.push_back(std::move(row));
  }
  yield["perStation"] = stations;
  yield["perPort"] = ports;
  j["yield"] = yield;
  j["passRate"] = Bins(f);
  j["capability"] = Capability(s, f);
  ordered_json charts = ordered_json::array();
  for (const TChartData& data : s.Charts)
    charts.push_back(ControlChart(ControlChartOf(data)));
  j["controlCharts"] = std::move(charts);

  // The programmers the HTML report lists, of all it names.
  ordered_json watch = ordered_json::array();
  for (std::size_t i = 0; i < f.Watch.size() && i < WatchListShown; ++i) {
    const TWatch& w = f.Watch[i];
    ordered_json item = {{"serial", w.Serial}};
    item.update(Reading(w.Key));
    item["runs"] = w.Runs;
    item["judged"] = w.Judged;
    item["before"] = Number(w.Before);
    item["now"] = Number(w.Now);
    item["trend"] = Number(w.Trend());
    item["drifting"] = w.Drifting;
    item["limit"] = w.Limit;
    item["margin"] = Number(w.Margin);
    item["why"] = w.Why;
    watch.push_back(std::move(item));
  }
  j["watchList"] = {{"named", f.Watch.size()}, {"mostAtRisk", watch}};

  ordered_json lines = ordered_json::array();
  for (const TLineFailures& l : s.LineFailures)
    lines.push_back({{"pin", l.Pin}, {"line", l.Line}, {"failed", l.Failed}});
  j["lineFailures"] = lines;

  ordered_json transitions = ordered_json::array();
  for (const TTransition& t : s.Transitions)
    transitions.push_back({{"verdict", VerdictName(t.Verdict)},
                           {"before", Version(t.Before)},
                           {"after", Version(t.After)},
                           {"count", t.Count}});
  j["transitions"] = transitions;
  ordered_json steps = ordered_json::array();
  for (const auto& [step, n] : s.FailedUpdateSteps)
    steps.push_back({{"step", step}, {"count", n}});
  j["failedUpdateSteps"] = steps;
  return j;
}

}  // namespace kiv::results
