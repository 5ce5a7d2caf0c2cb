// The station's metrics: what lane events and jobs make of them, the text a scraper reads, and the
// HTTP server that gives it on one loopback port (real sockets, a fraction of a second).

#include "Metrics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "MetricsServer.h"
#include "MetricsText.h"
#include "SampleOutcomes.h"
#include "TempDir.h"

namespace kiv::station {
namespace {

TLaneEvent Event(const std::string& port, TLaneEvent::TKind kind) {
  TLaneEvent e;
  e.Port = port;
  e.Kind = kind;
  return e;
}

TLaneResult TestJob(const std::string& port, TTestVerdict verdict, std::int64_t ms) {
  TLaneResult r;
  r.Port = port;
  r.Test = test::SampleTest("KP-1", 0);
  r.Test->Verdict = verdict;
  r.Test->DurationMs = ms;
  return r;
}

TLaneEvent Finished(TLaneResult r) {
  TLaneEvent e = Event(r.Port, TLaneEvent::Finished);
  r.Record = MakeJobRecord(r.Update, r.Test, {}, {});
  e.Result = std::make_shared<const TLaneResult>(std::move(r));
  return e;
}

std::string Runs(const char* job, const char* verdict) {
  return std::string("kivprog_runs_total{job=\"") + job + "\",verdict=\"" + verdict + "\"}";
}
std::string Bucket(const char* job, const char* le) {
  return std::string("kivprog_run_duration_seconds_bucket{job=\"") + job + "\",le=\"" + le + "\"}";
}

TEST(Metrics, LaneEventsAndJobsMakeTheFigures) {
  TMetrics m;
  // Before anything: every job and verdict there at 0, the gauges at 0, no spool.
  auto e = test::ParseExposition(m.Text());
  ASSERT_EQ(e.Error, "");
  EXPECT_EQ(e.Samples.at(Runs("test", "passed")), 0);
  EXPECT_EQ(e.Samples.at(Runs("update", "up-to-date")), 0);
  EXPECT_EQ(e.Samples.at(Runs("update", "newer-kept")), 0);
  EXPECT_EQ(e.Samples.at("kivprog_busy_lanes"), 0);
  EXPECT_EQ(e.Samples.count("kivprog_spool_backlog_runs"), 0u);

  for (const char* port : {"a", "b", "c"})
    m.LaneEvent(Event(port, TLaneEvent::Plugged));
  m.LaneEvent(Event("a", TLaneEvent::Started));
  m.LaneEvent(Event("b", TLaneEvent::Started));
  m.LaneEvent(Event("b", TLaneEvent::Run));
  m.LaneEvent(Finished(TestJob("a", TTestVerdict::Passed, 7060)));
  m.LaneEvent(Event("c", TLaneEvent::Unplugged));
  m.LaneEvent(Finished(TestJob("c", TTestVerdict::ErrorsFound, 10000)));  // on a bound: in it
  m.LaneEvent(Finished(TestJob("c", TTestVerdict::Failed, 812)));
  m.LaneEvent(Finished(TestJob("c", TTestVerdict::Passed, 90000)));  // beyond the last bound
  // An update and the test after it are two runs of their own jobs.
  TLaneResult both = TestJob("c", TTestVerdict::Passed, 7000);
  both.Job = TJob::UpdateTest;
  both.Update = test::SampleUpdate("KP-2", 0, true);
  m.LaneEvent(Finished(both));

  e = test::ParseExposition(m.Text());
  ASSERT_EQ(e.Error, "");
  const std::pair<std::string, double> expected[] = {
      {Runs("test", "passed"), 3},
      {Runs("test", "errors-found"), 1},
      {Runs("test", "failed"), 1},
      {Runs("test", "interrupted"), 0},
      {Runs("update", "written"), 1},
      {Runs("update", "failed"), 0},
      {Bucket("test", "0.5"), 0},
      {Bucket("test", "1"), 1},
      {Bucket("test", "5"), 1},
      {Bucket("test", "10"), 4},
      {Bucket("test", "60"), 4},
      {Bucket("test", "+Inf"), 5},
      {"kivprog_run_duration_seconds_count{job=\"test\"}", 5},
      {"kivprog_run_duration_seconds_sum{job=\"test\"}", 7.06 + 10 + 0.812 + 90 + 7},
      {Bucket("update", "5"), 0},
      {Bucket("update", "10"), 1},
      {"kivprog_run_duration_seconds_sum{job=\"update\"}", 9.81},
      {"kivprog_busy_lanes", 1},
      {"kivprog_programmers_plugged", 2},
  };
  for (const auto& [name, value] : expected)
    EXPECT_DOUBLE_EQ(e.Samples.at(name), value) << name;
}

// What a heartbeat tells: the gauges, the backlog and the last run that ended; and the bundle,
// on the page too, its name escaped as a label's value.
TEST(Metrics, TheStationNowAndItsBundle) {
  TMetrics m;
  TMetrics::TNow now = m.Now();
  EXPECT_EQ(now.LastRunId, "");
  EXPECT_EQ(now.LastRunMs, std::nullopt);
  EXPECT_EQ(now.Backlog, std::nullopt);
  m.SetBacklogSource([] { return std::optional<std::int64_t>(3); });
  m.LaneEvent(Event("a", TLaneEvent::Plugged));
  m.LaneEvent(Event("b", TLaneEvent::Plugged));
  m.LaneEvent(Event("a", TLaneEvent::Started));
  TLaneResult job = TestJob("b", TTestVerdict::ErrorsFound, 7000);
  job.Test->RunId = "0b0e5d3c-0000-4000-8000-000000000001";
  job.Test->StartedAt =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1765843200000));
  m.LaneEvent(Finished(job));
  m.SetBundle("kp \"line\" 3", 7);
  now = m.Now();
  EXPECT_EQ(now.Plugged, 2);
  EXPECT_EQ(now.Busy, 1);
  EXPECT_EQ(now.Backlog, 3);
  EXPECT_EQ(now.LastVerdict, "errors-found");
  EXPECT_EQ(now.LastRunId, "0b0e5d3c-0000-4000-8000-000000000001");
  EXPECT_EQ(now.LastRunMs, 1765843200000);
  EXPECT_EQ(now.Bundle, "kp \"line\" 3");
  EXPECT_EQ(now.BundleVersion, 7);
  const auto e = test::ParseExposition(m.Text());
  ASSERT_EQ(e.Error, "");
  EXPECT_EQ(e.Samples.at("kivprog_bundle_info{name=\"kp \\\"line\\\" 3\",version=\"7\"}"), 1);
}

// The spool's backlog shows once a source is given and it has a spool to tell of.
TEST(Metrics, SpoolBacklogOnlyWhereThereIsOne) {
  TMetrics m;
  std::optional<std::int64_t> backlog;
  m.SetBacklogSource([&] { return backlog; });
  EXPECT_EQ(test::ParseExposition(m.Text()).Samples.count("kivprog_spool_backlog_runs"), 0u);
  backlog = 17;
  const auto e = test::ParseExposition(m.Text());
  ASSERT_EQ(e.Error, "");
  EXPECT_EQ(e.Samples.at("kivprog_spool_backlog_runs"), 17);
}

// The reader the tests check the page with refuses what a scraper would.
TEST(Metrics, TheTestsReaderRefusesWhatBreaksTheFormat) {
  const std::string typed = "# TYPE x gauge\n";
  for (const std::string& bad : std::vector<std::string>{
           typed + "x 1", "x 1\n", typed + "x{a=\"1\"} 1\nx{a=\"1\"} 2\n", typed + "x{a=1} 1\n",
           typed + "x one\n", typed + "x  1\n", typed + typed, "# TYPE x meter\n"})
    EXPECT_NE(test::ParseExposition(bad).Error, "") << bad;
  EXPECT_EQ(test::ParseExposition(typed + "x{a=\"q\\\"\"} -1.5e3\n").Error, "");
}

TEST(Metrics, Addresses) {
  struct {
    const char* Text;
    std::optional<std::string> Shown;  // nullopt: refused
  } cases[] = {
      {"9464", "127.0.0.1:9464"},
      {":9464", "127.0.0.1:9464"},
      {"0", "127.0.0.1:0"},
      {"0.0.0.0:9464", "0.0.0.0:9464"},
      {"localhost:80", "localhost:80"},
      {"[::1]:9464", "[::1]:9464"},
      {"station-3.line.example:65535", "station-3.line.example:65535"},
      {"", std::nullopt},
      {":", std::nullopt},
      {"host:", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:99999999999", std::nullopt},
      {"host:-1", std::nullopt},
      {"host:9x", std::nullopt},
      {"::1:9464", std::nullopt},
      {"[]:9464", std::nullopt},
      {"[::1]", std::nullopt},
      {"a b:80", std::nullopt},
      {"h\x1b]0;x:80", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto a = ParseMetricsAddress(c.Text);
    EXPECT_EQ(a ? std::optional<std::string>(a->Text()) : std::nullopt, c.Shown) << c.Text;
  }
}

// Served over HTTP on the one address: the page as TMetrics writes it, with its content type; any
// other path or method is refused; a client that sends nothing or too much holds nobody up.
TEST(MetricsServer, ServesThePageAndOnlyIt) {
  TMetrics m;
  m.LaneEvent(Finished(TestJob("a", TTestVerdict::Passed, 7060)));
  TMetricsServer server({"127.0.0.1", 0}, [&] { return m.Text(); });
  const int port = server.Address().Port;
  ASSERT_GT(port, 0);

  // A client that connects and says nothing, and one that sends a header without end.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string flood;
  std::thread flooding([&] {
    flood = test::HttpExchange(port, "GET /metrics HTTP/1.0\r\nX: " + std::string(1 << 20, 'a'));
  });

  const test::THttpAnswer page = test::HttpGet(port, "/metrics");
  EXPECT_EQ(page.Status, 200);
  EXPECT_NE(page.Headers.find("content-type: text/plain; version=0.0.4"), std::string::npos)
      << page.Headers;
  EXPECT_EQ(page.Body, m.Text());
  const auto e = test::ParseExposition(page.Body);
  EXPECT_EQ(e.Error, "");
  EXPECT_EQ(e.Samples.at(Runs("test", "passed")), 1);

  EXPECT_EQ(test::HttpGet(port, "/").Status, 404);
  EXPECT_EQ(test::HttpGet(port, "/metrics/../etc").Status, 404);
  EXPECT_EQ(test::HttpGet(port, "/metrics", "POST").Status, 405);
  EXPECT_EQ(test::HttpGet(port, "/metrics", "HEAD").Status, 200);
  flooding.join();
  // Refused with a status, or cut off: either way no page.
  EXPECT_EQ(flood.find("kivprog_runs_total"), std::string::npos);
  ::close(silent);

#ifdef KIV_PROMTOOL
  test::TTempDir dir;
  test::WriteText(dir / "page.txt", page.Body);
  const std::string check =
      std::string(KIV_PROMTOOL) + " check metrics < " + (dir / "page.txt") + " 2>&1";
  EXPECT_EQ(std::system(check.c_str()), 0) << check;
#endif
}

// Only the address asked for: a port taken is said with the system's reason, and a server on the
// loopback address is not reached from another address of this machine.
TEST(MetricsServer, OneAddressOnly) {
  TMetricsServer first({"127.0.0.1", 0}, [] { return std::string("x\n"); });
  try {
    TMetricsServer second({"127.0.0.1", first.Address().Port}, [] { return std::string(); });
    ADD_FAILURE() << "a second server on one port";
  } catch (const EMetricsServer& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot serve the metrics at 127.0.0.1:" + std::to_string(first.Address().Port) +
                  ": Address already in use");
  }
  try {
    TMetricsServer bad({"name.invalid", 0}, [] { return std::string(); });
    ADD_FAILURE() << "served at a name that does not resolve";
  } catch (const EMetricsServer& e) {
    EXPECT_EQ(std::string(e.what()).rfind("cannot serve the metrics at name.invalid:0: ", 0), 0u)
        << e.what();
  }
  // Bound to one loopback address, it is not reached at another (all of 127/8 is this machine).
  TMetricsServer only({"127.0.0.2", 0}, [] { return std::string("x\n"); });
  const std::string get = "GET /metrics HTTP/1.0\r\n\r\n";
  EXPECT_NE(test::HttpExchange(only.Address().Port, get, 2000, "127.0.0.2"), "");
  EXPECT_EQ(test::HttpExchange(only.Address().Port, get, 2000, "127.0.0.1"), "");
}

}  // namespace
}  // namespace kiv::station
