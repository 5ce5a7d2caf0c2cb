#include "Analytics.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <numeric>

#include "PinPlan.h"
#include "StrNatComp.h"

namespace kiv::results {

namespace {

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

std::chrono::year_month_day DateOf(std::int64_t day) {
  return std::chrono::year_month_day(std::chrono::sys_days(std::chrono::days(day)));
}

std::int64_t DayOf(std::chrono::year_month_day date) {
  return std::chrono::sys_days(date).time_since_epoch().count();
}

// The first day of the bin holding day. 1970-01-01 was a Thursday.
std::int64_t BinStart(TBinWidth width, std::int64_t day) {
  switch (width) {
    case TBinWidth::Day:
      return day;
    case TBinWidth::Week:
      return FloorDiv(day + 3, 7) * 7 - 3;
    case TBinWidth::Month: {
      const auto d = DateOf(day);
      return DayOf(d.year() / d.month() / std::chrono::day(1));
    }
  }
  return day;
}

std::int64_t NextBin(TBinWidth width, std::int64_t start) {
  switch (width) {
    case TBinWidth::Day:
      return start + 1;
    case TBinWidth::Week:
      return start + 7;
    case TBinWidth::Month: {
      const auto d = DateOf(start);
      return DayOf((d.year() / d.month() / std::chrono::day(1)) + std::chrono::months(1));
    }
  }
  return start + 1;
}

std::string Label(TBinWidth width, std::int64_t start) {
  const auto d = DateOf(start);
  char buf[32];
  const int y = int(d.year()), m = int(unsigned(d.month())), dd = int(unsigned(d.day()));
  if (width == TBinWidth::Month) {
    std::snprintf(buf, sizeof buf, "%04d-%02d", y, m);
  } else if (width == TBinWidth::Week) {
    // ISO week number: the week holding its Thursday, counted in that Thursday's year.
    const auto thursday = DateOf(start + 3);
    const std::int64_t jan1 = DayOf(thursday.year() / std::chrono::January / 1);
    std::snprintf(buf, sizeof buf, "W%02d %02d-%02d", int((start + 3 - jan1) / 7 + 1), m, dd);
  } else {
    std::snprintf(buf, sizeof buf, "%02d-%02d", m, dd);
  }
  return buf;
}

}  // namespace

double MarginOf(const TReadingKey& key, double centivolts) {
  const double width = double(std::max<std::int64_t>(1, key.High - key.Low));
  const double toHigh = double(key.High) - centivolts;
  if (OneSided(key)) return toHigh / width;
  return std::min(centivolts - double(key.Low), toHigh) / width;
}

bool OneSided(const TReadingKey& key) {
  return key.Low <= 0;
}

TPlace PlaceOf(const TReadingKey& key, std::int64_t centivolts) {
  // MarginOf in whole centivolts, so that the store's totals and a count of the runs agree to
  // the reading.
  const std::int64_t width = std::max<std::int64_t>(1, key.High - key.Low);
  const std::int64_t toHigh = key.High - centivolts;
  const std::int64_t inside = OneSided(key) ? toHigh : std::min(centivolts - key.Low, toHigh);
  if (inside < -width) return TPlace::Stuck;
  if (inside < 0) return TPlace::Outside;
  return inside * 10 < width ? TPlace::Marginal : TPlace::Inside;
}

void TReadingTotals::Add(const TReadingKey& key, std::int64_t centivolts) {
  // A value no 16-bit measurement can have is no reading of the line either.
  const bool measured = centivolts >= 0 && centivolts <= 65535;
  if (!measured || PlaceOf(key, centivolts) == TPlace::Stuck) {
    ++Stuck;
    return;
  }
  const TPlace place = PlaceOf(key, centivolts);
  ++Count;
  Sum += centivolts;
  Squares += centivolts * centivolts;
  Least = Least ? std::min(*Least, centivolts) : centivolts;
  Most = Most ? std::max(*Most, centivolts) : centivolts;
  Marginal += place == TPlace::Marginal;
  Outside += place == TPlace::Outside;
}

void TReadingTotals::Merge(const TReadingTotals& o) {
  Count += o.Count;
  Sum += o.Sum;
  Squares += o.Squares;
  if (o.Least) Least = Least ? std::min(*Least, *o.Least) : *o.Least;
  if (o.Most) Most = Most ? std::max(*Most, *o.Most) : *o.Most;
  Marginal += o.Marginal;
  Outside += o.Outside;
  Stuck += o.Stuck;
}

TCapability CapabilityOf(const TReadingKey& key, const TReadingTotals& t) {
  TCapability c;
  c.Count = t.Count;
  if (t.Count == 0) return c;
  const double n = double(t.Count);
  c.Mean = double(t.Sum) / n;
  c.Marginal = double(t.Marginal) / n;
  if (t.Count < 2) return c;
  // The squares about a whole number m near the mean, in whole numbers (a reading is at most
  // 65535 cV, so ten million of them stay far inside 64 bits): subtracting the sum squared in
  // floating point would lose the spread of many readings to rounding.
  const std::int64_t m = t.Sum / t.Count, rest = t.Sum - t.Count * m;
  const std::int64_t about = t.Squares - 2 * m * t.Sum + t.Count * m * m;
  c.Sd = std::sqrt(std::max(0.0, (double(about) - double(rest) * double(rest) / n) / (n - 1)));
  if (c.Sd > 0)
    c.Cpk = (OneSided(key) ? double(key.High) - c.Mean
                           : std::min(double(key.High) - c.Mean, c.Mean - double(key.Low))) /
            (3 * c.Sd);
  return c;
}

TCapability CapabilityOf(const TReadingKey& key, const std::vector<TPoint>& points) {
  TReadingTotals t;
  for (const TPoint& p : points)
    t.Add(key, p.Centivolts);
  return CapabilityOf(key, t);
}

const char* BinWidthName(TBinWidth width) {
  return width == TBinWidth::Day ? "day" : width == TBinWidth::Week ? "week" : "month";
}

TBinning PassRateBins(const std::vector<TDayCount>& days, std::int64_t fromMs, std::int64_t toMs,
                      std::size_t maxBins) {
  TBinning b;
  if (maxBins == 0) return b;
  // Stored times are not trusted: the calendar ends somewhere.
  const std::int64_t lastDay = DayOf(std::chrono::year(9999) / 12 / 31);
  const std::int64_t first = std::clamp<std::int64_t>(FloorDiv(fromMs, DayMs), 0, lastDay);
  const std::int64_t last = std::clamp<std::int64_t>(FloorDiv(toMs - 1, DayMs), first, lastDay);
  std::int64_t start = first;
  if (std::size_t(last - first + 1) <= maxBins) {
    b.Width = TBinWidth::Day;
  } else if (std::size_t((BinStart(TBinWidth::Week, last) - BinStart(TBinWidth::Week, first)) / 7 +
                         1) <= maxBins) {
    b.Width = TBinWidth::Week;
    start = BinStart(b.Width, first);
  } else {
    // Months beyond the most that fit: the newest stay.
    b.Width = TBinWidth::Month;
    const auto end = DateOf(BinStart(b.Width, last));
    start = std::max(BinStart(b.Width, first),
                     DayOf(end - std::chrono::months(std::int64_t(maxBins) - 1)));
  }
  for (std::int64_t d = start; d <= last; d = NextBin(b.Width, d))
    b.Bins.push_back({d, Label(b.Width, d)});
  const std::int64_t end = NextBin(b.Width, b.Bins.back().FirstDay);
  for (const TDayCount& d : days) {
    if (d.Day < b.Bins.front().FirstDay || d.Day >= end) continue;
    TBin& bin = b.Bins[BinOf(b, d.Day)];
    (d.Job == TJob::Update ? bin.UpdateRuns : bin.TestRuns) += d.Runs;
    (d.Job == TJob::Update ? bin.UpdateGood : bin.TestGood) += d.Good;
  }
  return b;
}

std::size_t BinOf(const TBinning& binning, std::int64_t day) {
  const auto it =
      std::upper_bound(binning.Bins.begin(), binning.Bins.end(), day,
                       [](std::int64_t d, const TBin& bin) { return d < bin.FirstDay; });
  return it == binning.Bins.begin() ? 0 : std::size_t(it - binning.Bins.begin() - 1);
}

TYield YieldOf(const std::vector<TFirstRun>& firstRuns, const TBinning& binning) {
  TYield y;
  y.All.Key = "all";
  std::map<std::string, TYieldRow> stations;
  std::map<std::pair<std::string, std::string>, TYieldRow> ports;
  std::vector<TYieldRow> bins(binning.Bins.size());
  for (std::size_t i = 0; i < bins.size(); ++i)
    bins[i].Key = binning.Bins[i].Label;
  const auto count = [](TYieldRow& row, const TFirstRun& r) { row.Add(r.Passed, r.LastPassed); };
  for (const TFirstRun& r : firstRuns) {
    count(y.All, r);
    count(stations[r.Station], r);
    count(ports[{r.Station, r.Port}], r);
    if (!bins.empty()) count(bins[BinOf(binning, FloorDiv(r.StartedMs, DayMs))], r);
  }
  y.PerBin = std::move(bins);
  for (auto& [key, row] : stations) {
    row.Key = key;
    y.PerStation.push_back(row);
  }
  for (auto& [key, row] : ports) {
    row.Station = key.first;
    row.Key = key.second;
    y.PerPort.push_back(row);
  }
  // Ports as a person counts them: COM2 before COM10; each name's key is made once.
  std::vector<TNaturalKey> keys;
  keys.reserve(y.PerPort.size());
  for (const TYieldRow& r : y.PerPort)
    keys.emplace_back(r.Key);
  std::vector<std::size_t> order(y.PerPort.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const std::string &stationA = y.PerPort[a].Station, &stationB = y.PerPort[b].Station;
    if (stationA != stationB) return stationA < stationB;
    return NaturalBefore(keys[a], keys[b]);
  });
  std::vector<TYieldRow> sorted;
  sorted.reserve(order.size());
  for (const std::size_t i : order)
    sorted.push_back(std::move(y.PerPort[i]));
  y.PerPort = std::move(sorted);
  return y;
}

bool NearOf(const TReadingKey& key, std::int64_t centivolts) {
  // MarginOf in whole centivolts, as PlaceOf, so that the store's trends and the runs agree.
  static_assert(NearShare == 0.25);
  const std::int64_t width = std::max<std::int64_t>(1, key.High - key.Low);
  const std::int64_t toHigh = key.High - centivolts;
  const std::int64_t inside = OneSided(key) ? toHigh : std::min(centivolts - key.Low, toHigh);
  return inside * 4 < width;
}

bool TTrend::Counts(const TReadingKey& key, std::int64_t centivolts) {
  return centivolts >= 0 && centivolts <= 65535 && PlaceOf(key, centivolts) != TPlace::Stuck;
}

bool TTrend::Add(const TReadingKey& key, std::int64_t centivolts) {
  if (!Counts(key, centivolts)) return false;
  const std::int64_t slot = Count % TrendRuns;
  if (Count < TrendRuns) First[std::size_t(Count)] = centivolts;
  Near -= (NearBits >> slot) & 1;
  NearBits &= ~(std::int64_t(1) << slot);
  if (NearOf(key, centivolts)) {
    ++Near;
    NearBits |= std::int64_t(1) << slot;
  }
  Ring[std::size_t(slot)] = centivolts;
  ++Count;
  return true;
}

std::vector<std::int64_t> TTrend::FirstValues(std::int64_t n) const {
  n = std::clamp<std::int64_t>(n, 0, std::min<std::int64_t>(Count, TrendRuns));
  return {First.begin(), First.begin() + n};
}

std::vector<std::int64_t> TTrend::LastValues(std::int64_t n) const {
  n = std::clamp<std::int64_t>(n, 0, std::min<std::int64_t>(Count, TrendRuns));
  std::vector<std::int64_t> v;
  for (std::int64_t i = Count - n; i < Count; ++i)
    v.push_back(Ring[std::size_t(i % TrendRuns)]);
  return v;
}

std::int64_t TTrend::WatchRuns() const {
  return std::clamp<std::int64_t>(Count / 2, 1, TrendRuns);
}

bool TTrend::MayWatch() const {
  return Near > 0 && Near * 2 >= WatchRuns();
}

namespace {

// Medians: a reading of a line stuck in one run is no drift.
double Median(std::vector<std::int64_t> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  if (n == 0) return 0;
  return n % 2 ? double(v[n / 2]) : (double(v[n / 2 - 1]) + double(v[n / 2])) / 2;
}

}  // namespace

std::optional<TWatch> Judge(const std::string& serial, const TReadingKey& key,
                            const TTrend& trend) {
  if (trend.Count == 0) return std::nullopt;
  TWatch w;
  w.Serial = serial;
  w.Key = key;
  w.Runs = trend.Count;
  w.Judged = trend.WatchRuns();
  w.Before = Median(trend.FirstValues(w.Judged));
  w.Now = Median(trend.LastValues(w.Judged));
  w.Margin = MarginOf(key, w.Now);
  const double width = double(std::max<std::int64_t>(1, key.High - key.Low));
  const double low = double(key.Low), high = double(key.High), now = w.Now;
  const std::string name =
      Plan::ReadingName(key.Command, key.Pin, static_cast<std::uint16_t>(key.DriveWord));
  const bool towardLow = now < w.Before && !OneSided(key) && now - low < high - now;
  const bool towardHigh = now > w.Before && (OneSided(key) || high - now < now - low);
  const double moved = std::abs(now - w.Before);
  char why[200];
  if (trend.Count >= 2 && (towardLow || towardHigh) && moved >= MarginalShare * width &&
      w.Margin < NearShare) {
    w.Drifting = true;
    w.Limit = towardLow ? key.Low : key.High;
    std::snprintf(why, sizeof why,
                  "%s moved %.2f V toward its %s limit over its %lld runs (median of the first "
                  "%lld %.2f V, of the last %lld %.2f V, limit %.2f V)",
                  name.c_str(), moved / 100, towardLow ? "low" : "high",
                  static_cast<long long>(w.Runs), static_cast<long long>(w.Judged), w.Before / 100,
                  static_cast<long long>(w.Judged), now / 100, double(w.Limit) / 100);
    w.Why = why;
    return w;
  }
  if (w.Margin < 0 || w.Margin >= MarginalShare) return std::nullopt;
  const bool nearLow = !OneSided(key) && now - low <= high - now;
  w.Limit = nearLow ? key.Low : key.High;
  std::snprintf(why, sizeof why,
                "%s reads %.2f V (median of its last %lld runs), %.2f V from its %s limit %.2f V",
                name.c_str(), now / 100, static_cast<long long>(w.Judged),
                std::abs(now - double(w.Limit)) / 100, nearLow ? "low" : "high",
                double(w.Limit) / 100);
  w.Why = why;
  return w;
}

TControlChart ControlChartOf(const TChartData& d) {
  TControlChart c;
  c.Key = d.Key;
  c.RunsEach = d.RunsEach;
  c.FromTotals = d.FromTotals;
  std::int64_t sum = 0, freedom = 0;
  double within = 0;
  for (const TSubgroup& g : d.Groups) {
    const TReadingTotals& t = g.Totals;
    c.Count += t.Count;
    c.Stuck += t.Stuck;
    sum += t.Sum;
    if (t.Count < 2) continue;
    // The squares about the group's mean, about a whole number near it first (CapabilityOf).
    const std::int64_t m = t.Sum / t.Count, rest = t.Sum - t.Count * m;
    const std::int64_t about = t.Squares - 2 * m * t.Sum + t.Count * m * m;
    within += std::max(0.0, double(about) - double(rest) * double(rest) / double(t.Count));
    freedom += t.Count - 1;
  }
  if (c.Count > 0) c.Centre = double(sum) / double(c.Count);
  if (freedom > 0) c.Sigma = std::sqrt(within / double(freedom));
  for (const TSubgroup& g : d.Groups) {
    TControlPoint p;
    p.FromMs = g.FromMs;
    p.Count = g.Totals.Count;
    p.Stuck = g.Totals.Stuck;
    if (p.Count > 0) {
      p.Mean = double(g.Totals.Sum) / double(p.Count);
      const double error = 3 * c.Sigma / std::sqrt(double(p.Count));
      p.Lower = c.Centre - error;
      p.Upper = c.Centre + error;
    }
    c.Points.push_back(p);
  }
  return c;
}

std::vector<TWatch> WatchList(const TSummary& s) {
  std::vector<TWatch> list;
  for (const TSerialTrend& t : s.Trends)
    if (std::optional<TWatch> w = Judge(t.Serial, t.Key, t.Trend)) list.push_back(std::move(*w));
  std::stable_sort(list.begin(), list.end(), [](const TWatch& a, const TWatch& b) {
    return a.Margin != b.Margin ? a.Margin < b.Margin : std::abs(a.Trend()) > std::abs(b.Trend());
  });
  return list;
}

TReportFigures FiguresOf(const TSummary& s, std::int64_t generatedMs) {
  TReportFigures f;
  for (const TDayCount& d : s.Days) {
    f.Runs += d.Runs;
    f.Good += d.Good;
    if (d.Job == TJob::Test) f.Tests += d.Runs;
  }
  f.FromMs = s.FromMs.value_or(generatedMs);
  f.ToMs = std::max(s.ToMs.value_or(f.FromMs + 1), f.FromMs + 1);
  f.Bins = PassRateBins(s.Days, f.FromMs, f.ToMs);
  f.Yield = YieldOf(s.FirstRuns, f.Bins);
  f.Watch = WatchList(s);
  for (const auto& [key, totals] : s.Readings) {
    f.Capability.push_back({key, CapabilityOf(key, totals)});
    f.Stuck += totals.Stuck;
  }
  std::stable_sort(f.Capability.begin(), f.Capability.end(), [](const auto& a, const auto& b) {
    return a.second.Cpk.value_or(1e9) < b.second.Cpk.value_or(1e9);
  });
  return f;
}

}  // namespace kiv::results
