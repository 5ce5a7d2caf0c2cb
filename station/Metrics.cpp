#include "Metrics.h"

#include <cstdio>
#include <sstream>

namespace kiv::station {

namespace {

constexpr TTestVerdict TestVerdicts[] = {TTestVerdict::Passed, TTestVerdict::ErrorsFound,
                                         TTestVerdict::Failed, TTestVerdict::Interrupted};
constexpr TUpdateVerdict UpdateVerdicts[] = {TUpdateVerdict::Written, TUpdateVerdict::UpToDate,
                                             TUpdateVerdict::NewerKept, TUpdateVerdict::Failed,
                                             TUpdateVerdict::Interrupted};

// A number as the text format writes it: integers bare, fractions as short as they stay exact.
std::string Number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", v);
  return text;
}

// A label's value as the text format takes it: backslash, double quote and line feed escaped. A
// bundle's name is the engineer's text.
std::string LabelValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"')
      out += std::string("\\") + c;
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

void Family(std::ostream& out, const char* name, const char* type, const char* help) {
  out << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n";
}

}  // namespace

TMetrics::TMetrics() {
  // Label values are this program's own words (job and verdict names), never a port's or a
  // programmer's text, so nothing in them needs escaping and their number stays fixed.
  for (TTestVerdict v : TestVerdicts)
    Runs[{JobName(TJob::Test), VerdictName(v)}] = 0;
  for (TUpdateVerdict v : UpdateVerdicts)
    Runs[{JobName(TJob::Update), VerdictName(v)}] = 0;
  Durations[JobName(TJob::Test)];
  Durations[JobName(TJob::Update)];
}

void TMetrics::LaneEvent(const TLaneEvent& e) {
  std::lock_guard<std::mutex> guard(Lock);
  switch (e.Kind) {
    case TLaneEvent::Started:
      Busy.insert(e.Port);
      break;
    case TLaneEvent::Finished:
      Busy.erase(e.Port);
      if (const TLaneResult* r = e.Result.get(); r && r->Record)
        for (const results::TRunRecord& run : r->Record->Runs) {
          Count(run.Job, run.Verdict, run.DurationMs);
          LastRunId = run.RunId;
          LastVerdict = run.UnknownVerdict.empty() ? std::string(VerdictName(run.Verdict))
                                                   : run.UnknownVerdict;
          LastRunMs = run.StartedMs;
        }
      break;
    case TLaneEvent::Plugged:
      Plugged.insert(e.Port);
      break;
    case TLaneEvent::Unplugged:
      Plugged.erase(e.Port);
      break;
    case TLaneEvent::Run:
    case TLaneEvent::Away:
      break;
  }
}

void TMetrics::Count(TJob job, TVerdict verdict, std::int64_t durationMs) {
  ++Runs[{JobName(job), VerdictName(verdict)}];
  THistogram& h = Durations[JobName(job)];
  const double seconds = static_cast<double>(durationMs < 0 ? 0 : durationMs) / 1000.0;
  for (std::size_t i = 0; i < DurationBuckets.size(); ++i)
    if (seconds <= DurationBuckets[i]) {
      ++h.Buckets[i];
      break;
    }
  ++h.Count;
  h.Sum += seconds;
}

void TMetrics::SetBundle(std::string name, std::int64_t version) {
  std::lock_guard<std::mutex> guard(Lock);
  Bundle = std::move(name);
  BundleVersion = version;
}

TMetrics::TNow TMetrics::Now() const {
  TBacklogSource backlog;
  TNow now;
  {
    std::lock_guard<std::mutex> guard(Lock);
    now = {static_cast<int>(Plugged.size()),
           static_cast<int>(Busy.size()),
           std::nullopt,
           LastRunId,
           LastVerdict,
           LastRunMs,
           Bundle,
           BundleVersion};
    backlog = Backlog;
  }
  if (backlog) now.Backlog = backlog();
  return now;
}

void TMetrics::SetBacklogSource(TBacklogSource source) {
  std::lock_guard<std::mutex> guard(Lock);
  Backlog = std::move(source);
}

std::string TMetrics::Text() const {
  std::ostringstream out;
  TBacklogSource backlog;
  {
    std::lock_guard<std::mutex> guard(Lock);
    Family(out, "kivprog_runs_total", "counter", "Runs ended, by job and verdict.");
    for (const auto& [key, n] : Runs)
      out << "kivprog_runs_total{job=\"" << key.first << "\",verdict=\"" << key.second << "\"} "
          << n << "\n";
    Family(out, "kivprog_run_duration_seconds", "histogram", "How long the runs took, by job.");
    for (const auto& [job, h] : Durations) {
      const std::string name = "kivprog_run_duration_seconds";
      std::int64_t below = 0;
      for (std::size_t i = 0; i < DurationBuckets.size(); ++i) {
        below += h.Buckets[i];
        out << name << "_bucket{job=\"" << job << "\",le=\"" << Number(DurationBuckets[i]) << "\"} "
            << below << "\n";
      }
      out << name << "_bucket{job=\"" << job << "\",le=\"+Inf\"} " << h.Count << "\n"
          << name << "_sum{job=\"" << job << "\"} " << Number(h.Sum) << "\n"
          << name << "_count{job=\"" << job << "\"} " << h.Count << "\n";
    }
    Family(out, "kivprog_busy_lanes", "gauge", "Lanes running a job now.");
    out << "kivprog_busy_lanes " << Busy.size() << "\n";
    Family(out, "kivprog_programmers_plugged", "gauge", "Programmers plugged in now.");
    out << "kivprog_programmers_plugged " << Plugged.size() << "\n";
    Family(out, "kivprog_bundle_info", "gauge",
           "The bundle the station runs: its name and version (empty and 0: none).");
    out << "kivprog_bundle_info{name=\"" << LabelValue(Bundle) << "\",version=\"" << BundleVersion
        << "\"} 1\n";
    backlog = Backlog;
  }
  // Asked outside the lock: the spool answers on its own terms, and lanes must not wait on it.
  if (backlog)
    if (const std::optional<std::int64_t> waiting = backlog()) {
      Family(out, "kivprog_spool_backlog_runs", "gauge",
             "Runs waiting in the spool for the store of results.");
      out << "kivprog_spool_backlog_runs " << *waiting << "\n";
    }
  return out.str();
}

std::string TMetricsAddress::Text() const {
  const bool v6 = Host.find(':') != std::string::npos;
  return (v6 ? "[" + Host + "]" : Host) + ":" + std::to_string(Port);
}

std::optional<TMetricsAddress> ParseMetricsAddress(const std::string& text) {
  TMetricsAddress a;
  std::string port = text;
  a.Host = "127.0.0.1";
  const auto colon = text.rfind(':');
  if (colon != std::string::npos) {
    std::string host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
      if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos)
        return std::nullopt;
    } else if (host.find_first_of(":[]") != std::string::npos) {
      return std::nullopt;  // an IPv6 address goes in brackets
    }
    if (!host.empty()) a.Host = host;
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  a.Port = std::stoi(port);
  if (a.Port > 65535) return std::nullopt;
  // A host name's characters only: it goes to the resolver and into messages.
  if (a.Host.find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:") != std::string::npos)
    return std::nullopt;
  return a;
}

}  // namespace kiv::station
