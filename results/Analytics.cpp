#include "Analytics.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>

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

bool PortBefore(const std::string& a, const std::string& b) {
  const int order = NaturalCompare(a, b, false);
  return order != 0 ? order < 0 : a < b;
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
  // Ports as a person counts them: COM2 before COM10.
  std::stable_sort(y.PerPort.begin(), y.PerPort.end(), [](const TYieldRow& a, const TYieldRow& b) {
    if (a.Station != b.Station) return a.Station < b.Station;
    return PortBefore(a.Key, b.Key);
  });
  return y;
}

std::vector<TWatch> WatchList(const TSummary& s) {
  std::vector<TWatch> list;
  // Medians: one reading of a line stuck in a run failed that run; it is no drift.
  const auto median = [](const std::vector<TPoint>& points) {
    std::vector<double> v;
    for (const TPoint& p : points)
      v.push_back(double(p.Centivolts));
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  };
  for (const TWatched& w : s.Watched) {
    for (const auto& [key, last] : w.Last) {
      if (last.empty()) continue;
      const double width = double(std::max<std::int64_t>(1, key.High - key.Low));
      const std::string name =
          Plan::ReadingName(key.Command, key.Pin, static_cast<std::uint16_t>(key.DriveWord));
      const double newest = double(last.back().Centivolts);
      const double margin = MarginOf(key, newest);
      // Earlier runs: the spread points before the first of the last runs.
      std::vector<TPoint> earlier;
      if (const auto it = w.Spread.find(key); it != w.Spread.end())
        for (const TPoint& p : it->second)
          if (p.StartedMs < last.front().StartedMs) earlier.push_back(p);
      if (!earlier.empty()) {
        const double before = median(earlier);
        const double now = median(last);
        const bool towardLow =
            now < before && !OneSided(key) && now - double(key.Low) < double(key.High) - now;
        const bool towardHigh =
            now > before && (OneSided(key) || double(key.High) - now < now - double(key.Low));
        const double moved = std::abs(now - before);
        if ((towardLow || towardHigh) && moved >= MarginalShare * width &&
            MarginOf(key, now) < NearShare) {
          char why[160];
          std::snprintf(why, sizeof why,
                        "%s moved %.2f V toward its %s limit over its last %zu runs (%.2f V to "
                        "%.2f V, limit %.2f V)",
                        name.c_str(), moved / 100, towardLow ? "low" : "high", last.size(),
                        before / 100, now / 100, double(towardLow ? key.Low : key.High) / 100);
          list.push_back({w.Serial, key, why, margin});
          continue;
        }
      }
      if (margin >= 0 && margin < MarginalShare) {
        char why[160];
        const bool nearLow =
            !OneSided(key) && newest - double(key.Low) <= double(key.High) - newest;
        std::snprintf(why, sizeof why, "%s last read %.2f V, %.2f V from its %s limit %.2f V",
                      name.c_str(), newest / 100,
                      std::abs(newest - double(nearLow ? key.Low : key.High)) / 100,
                      nearLow ? "low" : "high", double(nearLow ? key.Low : key.High) / 100);
        list.push_back({w.Serial, key, why, margin});
      }
    }
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const TWatch& a, const TWatch& b) { return a.Margin < b.Margin; });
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
