// kivprog with several ports at once against kivprog-sim on pseudo-terminals, on real time.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "DayCounts.h"
#include "MetricsText.h"
#include "RemoteServer.h"
#include "SimProcess.h"
#include "TempDir.h"

namespace {

struct TResult {
  int Exit;
  std::string Output;
  nlohmann::json Report;
};

TResult Kivprog(const std::string& args) {
  kiv::test::TTempDir dir;
  const std::string cmd = std::string(KIV_PROG) + " " + args + " --db '' --json " +
                          (dir / "report.json") + " >" + (dir / "out.txt") + " 2>&1";
  const int status = std::system(cmd.c_str());
  TResult r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, kiv::test::ReadText(dir / "out.txt"), {}};
  std::ifstream f(dir / "report.json");
  if (f) r.Report = nlohmann::json::parse(f, nullptr, false);
  return r;
}

}  // namespace

TEST(LanesEndToEnd, ThreePortsAtOnceOneReportEachWorstExit) {
  kiv::test::TSimProcess upToDate(KIV_SIM, {"fwversion=47", "serial=KP-1"});
  kiv::test::TSimProcess silent(KIV_SIM, {"silence@F2"});
  ASSERT_FALSE(upToDate.Path.empty());
  const TResult r = Kivprog("update --port " + upToDate.Path + " --port " + silent.Path +
                            " --port /dev/kivprog-no-such-port");
  EXPECT_EQ(r.Exit, 2) << r.Output;
  ASSERT_EQ(r.Report["lanes"].size(), 3u) << r.Output;
  EXPECT_EQ(r.Report["lanes"][0]["port"], upToDate.Path);
  // Each lane's report is the one kivprog gives for a single port.
  EXPECT_EQ(r.Report["lanes"][0]["verdict"], "up-to-date");
  EXPECT_EQ(r.Report["lanes"][0]["programmer"]["serial"], "KP-1");
  EXPECT_EQ(r.Report["lanes"][0]["update"]["upToDate"], true);
  EXPECT_EQ(r.Report["lanes"][1]["failure"]["text"], "KIV-PROG not found");
  EXPECT_EQ(r.Report["lanes"][2]["failure"]["text"], "Unable to open com port (Error: 2)");
  EXPECT_EQ(r.Report["exitStatus"], 2);
  EXPECT_NE(r.Output.find("[" + upToDate.Path + "] INFO: Firmware is up to date\n"),
            std::string::npos)
      << r.Output;
  EXPECT_NE(r.Output.find("[/dev/kivprog-no-such-port] ERROR: Unable to open com port"),
            std::string::npos);
}

TEST(LanesEndToEnd, OnePortTwiceIsRefused) {
  kiv::test::TSimProcess sim(KIV_SIM, {});
  const TResult r = Kivprog("test --port " + sim.Path + " --port " + sim.Path);
  EXPECT_EQ(r.Exit, 64);
  EXPECT_NE(r.Output.find("kivprog: port " + sim.Path + " is given twice"), std::string::npos)
      << r.Output;
}

namespace {

// kivprog station in the background; its output read line by line.
class TStationProcess {
 public:
  explicit TStationProcess(const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) return;
    Pid = fork();
    if (Pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv{const_cast<char*>(KIV_PROG), const_cast<char*>("station")};
      for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(KIV_PROG, argv.data());
      _exit(127);
    }
    close(out[1]);
    Output = out[0];
  }
  ~TStationProcess() {
    if (Pid > 0) {
      kill(Pid, SIGKILL);
      waitpid(Pid, nullptr, 0);
    }
    if (Output >= 0) close(Output);
  }

  // Reads until a line holds `text`; everything read so far is kept in All.
  bool WaitFor(const std::string& text, int timeoutMs = 5000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (All.find(text, Seen) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{Output, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[512];
      const ssize_t n = read(Output, buf, sizeof buf);
      if (n <= 0) return false;
      All.append(buf, static_cast<std::size_t>(n));
    }
    Seen = All.find(text, Seen) + text.size();
    return true;
  }
  // Signal 0: waits for the station to end by itself.
  int Interrupt(int signal = SIGINT) {
    if (signal != 0) kill(Pid, signal);
    int status = 0;
    waitpid(Pid, &status, 0);
    Pid = -1;
    char buf[512];
    ssize_t n;
    while ((n = read(Output, buf, sizeof buf)) > 0)
      All.append(buf, static_cast<std::size_t>(n));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t Pid = -1;
  int Output = -1;
  std::string All;
  std::size_t Seen = 0;
};

}  // namespace

// kivprog-sim keeps a link to its terminal in the watched folder while it is plugged in. It is
// run, pulled out by SIGUSR1 and comes back; Ctrl-C ends the station with its summary.
TEST(StationEndToEnd, PlugUnplugPlugAgainThenCtrlC) {
  kiv::test::TTempDir dir;
  TStationProcess station({"--job", "update", "--watch", dir / "usb-KIV*", "--db", ""});
  ASSERT_TRUE(station.WaitFor("Ctrl-C ends")) << station.All;
  kiv::test::WriteText(dir / "unrelated", "");
  const std::string link = dir / "usb-KIV_PROG_KP-7-if00";
  kiv::test::TSimProcess sim(KIV_SIM,
                             {"--link", link, "--replug-after", "100", "fwversion=47,serial=KP-7"});
  ASSERT_TRUE(station.WaitFor("[" + link + "] PASS")) << station.All;
  kill(sim.Pid, SIGUSR1);
  ASSERT_TRUE(station.WaitFor("[" + link + "] unplugged")) << station.All;
  ASSERT_TRUE(station.WaitFor("[" + link + "] plugged in")) << station.All;
  ASSERT_TRUE(station.WaitFor("[" + link + "] PASS")) << station.All;
  // Ended by Ctrl-C, the station says so as a shell would for a program it ended.
  EXPECT_EQ(station.Interrupt(), 130);
  EXPECT_NE(station.All.find("runs 2, passed 2, failed 0, errors 0\n"), std::string::npos)
      << station.All;
  EXPECT_NE(station.All.find("KP-7    2       2       0       0\n"), std::string::npos)
      << station.All;
  EXPECT_EQ(station.All.find("unrelated"), std::string::npos);
}

// A monitoring system scrapes the station while programmers come and go: the page over HTTP, every
// line of it in the text format, its figures as the station's own lines tell them.
TEST(StationEndToEnd, MetricsFollowThePlugsAndRuns) {
  kiv::test::TTempDir dir;
  TStationProcess station(
      {"--job", "update", "--watch", dir.Path.string(), "--db", "", "--metrics", "127.0.0.1:0"});
  ASSERT_TRUE(station.WaitFor("kivprog: metrics at http://127.0.0.1:")) << station.All;
  ASSERT_TRUE(station.WaitFor("/metrics\n")) << station.All;
  const auto at = station.All.find("http://127.0.0.1:") + 17;
  const int port = std::atoi(station.All.c_str() + at);
  const auto figures = [&] {
    const auto page = kiv::test::HttpGet(port, "/metrics");
    EXPECT_EQ(page.Status, 200);
    const auto e = kiv::test::ParseExposition(page.Body);
    EXPECT_EQ(e.Error, "") << page.Body;
    return e.Samples;
  };
  EXPECT_EQ(figures().at("kivprog_programmers_plugged"), 0);

  const std::string link = dir / "usb-KIV_PROG_KP-8-if00";
  {
    kiv::test::TSimProcess sim(KIV_SIM, {"--link", link, "fwversion=47,serial=KP-8"});
    ASSERT_TRUE(station.WaitFor("[" + link + "] PASS")) << station.All;
    const auto plugged = figures();
    EXPECT_EQ(plugged.at("kivprog_programmers_plugged"), 1);
    EXPECT_EQ(plugged.at("kivprog_busy_lanes"), 0);
    EXPECT_EQ(plugged.at("kivprog_runs_total{job=\"update\",verdict=\"up-to-date\"}"), 1);
    EXPECT_EQ(plugged.at("kivprog_run_duration_seconds_count{job=\"update\"}"), 1);
  }
  ASSERT_TRUE(station.WaitFor("[" + link + "] unplugged")) << station.All;
  EXPECT_EQ(figures().at("kivprog_programmers_plugged"), 0);
  EXPECT_EQ(station.Interrupt(), 130);
  // Gone with the station.
  EXPECT_EQ(kiv::test::HttpGet(port, "/metrics").Status, 0);
}

// Two programmers updated at once; one is pulled out in the middle of its update. The other
// finishes; the pulled one ends with its failure text and, back again, is written from the top.
TEST(StationEndToEnd, UnpluggedMidUpdateRunsAgainWhenItComesBack) {
  kiv::test::TTempDir dir, store;
  const std::string db = store / "results.db";
  TStationProcess station({"--job", "update", "--watch", dir.Path.string(), "--db", db});
  ASSERT_TRUE(station.WaitFor("Ctrl-C ends")) << station.All;
  const std::string steady = dir / "steady", pulled = dir / "pulled";
  kiv::test::TSimProcess a(KIV_SIM, {"--link", steady, "serial=KP-A"});
  kiv::test::TSimProcess b(KIV_SIM,
                           {"--link", pulled, "--unplug-after", "900", "--replug-after", "300"});
  ASSERT_TRUE(station.WaitFor("[" + pulled + "] ERROR: ", 8000)) << station.All;
  // The lane says why in words, as a single run does.
  ASSERT_TRUE(station.WaitFor("[" + pulled + "] " + pulled + ": disappeared (unplugged?)"))
      << station.All;
  ASSERT_TRUE(station.WaitFor("[" + pulled + "] unplugged")) << station.All;
  ASSERT_TRUE(station.WaitFor("[" + pulled + "] PASS", 8000)) << station.All;
  EXPECT_EQ(station.Interrupt(SIGTERM), 143);
  EXPECT_NE(station.All.find("[" + steady + "] written 100%"), std::string::npos) << station.All;
  EXPECT_NE(station.All.find("runs 3, passed 2, failed 0, errors 1\n"), std::string::npos)
      << station.All;

  // Every run is in the store, the cut one with the blocks it got to.
  const std::string history = store / "history.json";
  const std::string cmd =
      std::string(KIV_PROG) + " history --format json --db " + db + " >" + history;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::istringstream in(kiv::test::ReadText(history));
  std::string line;
  int cut = 0, written = 0;
  while (std::getline(in, line)) {
    const auto r = nlohmann::json::parse(line);
    if (r["verdict"] == "failed") {
      ++cut;
      EXPECT_EQ(r["port"], pulled);
      EXPECT_GT(r["update"]["blocks"], 0);
      EXPECT_LT(r["update"]["blocks"], 74);
    }
    if (r["verdict"] == "written") {
      ++written;
      EXPECT_EQ(r["update"]["blocks"], 74);
    }
  }
  EXPECT_EQ(cut, 1);
  EXPECT_EQ(written, 2);
}

// The stand-in as shipped, plugged in by its --link and nothing preloaded anywhere: the station
// updates it through its boot loader, then tests it through its test firmware, over one
// pseudo-terminal without modem lines or break. Only the rate of each opening tells the stand-in
// which of the two is to answer.
TEST(StationEndToEnd, UpdateThenTestOverAPseudoTerminal) {
  kiv::test::TTempDir dir;
  TStationProcess station({"--job", "update+test", "--watch", dir.Path.string(), "--db", ""});
  ASSERT_TRUE(station.WaitFor("Ctrl-C ends")) << station.All;
  const std::string link = dir / "x";
  kiv::test::TSimProcess sim(KIV_SIM, {"--link", link, "serial=KP-9"});
  const std::string lane = "[" + link + "] ";
  ASSERT_TRUE(station.WaitFor(lane + "programmer v4.6, serial KP-9")) << station.All;
  ASSERT_TRUE(station.WaitFor(lane + "written 100%", 8000)) << station.All;
  ASSERT_TRUE(station.WaitFor(lane + "programmer v2.3, serial KP-9")) << station.All;
  ASSERT_TRUE(station.WaitFor(lane + "PASS", 15000)) << station.All;
  EXPECT_EQ(station.Interrupt(), 130);
  EXPECT_NE(station.All.find("runs 1, passed 1, failed 0, errors 0\n"), std::string::npos)
      << station.All;
}

namespace {

std::size_t EntriesOf(const std::string& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

}  // namespace

// kivprog station on real time against kivprog-sim stand-ins that are plugged and pulled out
// through links, 60 times in all, every other time in the middle of the run. The job is a forced
// update, about 2.4 s of the protocol's waits, pulled 0.7 s into it or after its end; five
// stand-ins run side by side, and the soak takes about 30 s. No plug is missed or run twice, every
// run is in the store and the JSON lines once, and the station's file descriptors and threads are
// as many at the end as after a first run, once the store was opened.
TEST(StationEndToEnd, SoakOfPlugsAndPullsOnRealTime) {
  constexpr int Sims = 5, Cycles = 12;
  kiv::test::TTempDir dir, store;
  const std::string db = store / "results.db", lines = store / "runs.jsonl";
  TStationProcess station(
      {"--job", "update", "--force", "--watch", dir.Path.string(), "--db", db, "--json", lines});
  ASSERT_TRUE(station.WaitFor("Ctrl-C ends")) << station.All;
  const std::string proc = "/proc/" + std::to_string(station.Pid);
  {
    const std::string warm = dir / "usb-KIV_PROG_WARM-if00";
    kiv::test::TSimProcess sim(KIV_SIM, {"--link", warm, "fwversion=47,serial=KP-WARM"});
    ASSERT_TRUE(station.WaitFor("[" + warm + "] PASS", 8000)) << station.All;
    sim.Stop();
    ASSERT_TRUE(station.WaitFor("[" + warm + "] unplugged")) << station.All;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::size_t fdsBefore = EntriesOf(proc + "/fd"), threadsBefore = EntriesOf(proc + "/task");

  struct TSim {
    std::string Link;
    std::unique_ptr<kiv::test::TSimProcess> Process;
    int Cycle = 0;                  // plugs seen so far
    int Verdicts = 0, Unplugs = 0;  // lines seen so far
    bool PullMidRun = false;        // this cycle's plug is pulled out during its run
    std::chrono::steady_clock::time_point PullAt{};
    bool Pulled = false;
  };
  std::vector<TSim> sims(Sims);
  for (int k = 0; k < Sims; ++k) {
    sims[k].Link = dir / ("usb-KIV_PROG_SOAK-" + std::to_string(k) + "-if00");
    sims[k].Process = std::make_unique<kiv::test::TSimProcess>(
        // Back 600 ms after a pull: the last pull's end is seen before the stand-in could return.
        KIV_SIM, std::vector<std::string>{"--link", sims[k].Link, "--replug-after", "600",
                                          "fwversion=47,serial=KP-SOAK-" + std::to_string(k)});
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << station.All;
    station.WaitFor("\n", 50);
    const auto now = std::chrono::steady_clock::now();
    bool done = true;
    for (TSim& s : sims) {
      const std::string tag = "[" + s.Link + "] ";
      const int plugs = static_cast<int>(Count(station.All, tag + "plugged in"));
      const int verdicts =
          static_cast<int>(Count(station.All, tag + "PASS") + Count(station.All, tag + "ERROR"));
      const int unplugs = static_cast<int>(Count(station.All, tag + "unplugged"));
      if (plugs > s.Cycle && s.Cycle < Cycles) {  // a new plug: pulled in its run or after it
        s.Cycle = plugs;
        s.PullMidRun = s.Cycle % 2 == 1;
        s.PullAt = now + std::chrono::milliseconds(700);
        s.Pulled = false;
      }
      if (!s.Pulled && s.Cycle > s.Unplugs &&
          (verdicts >= s.Cycle || (s.PullMidRun && now >= s.PullAt))) {
        kill(s.Process->Pid, SIGUSR1);
        s.Pulled = true;
      }
      s.Verdicts = verdicts;
      s.Unplugs = unplugs;
      done = done && s.Cycle == Cycles && s.Unplugs == Cycles && s.Verdicts == Cycles;
      // The last cycle's programmer stays out: the stand-in ends, its link with it.
      if (s.Cycle == Cycles && s.Unplugs == Cycles && s.Process->Pid > 0) s.Process->Stop();
    }
    if (done) break;
  }
  // Idle again: no lane runs, every stand-in gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(EntriesOf(proc + "/fd"), fdsBefore);
  EXPECT_EQ(EntriesOf(proc + "/task"), threadsBefore);
  EXPECT_EQ(station.Interrupt(), 130);

  // Every plug ran once: pulled during its run an error, after it a pass; each run kept once.
  int records = 0;
  for (const TSim& s : sims) {
    SCOPED_TRACE(s.Link);
    const std::string tag = "[" + s.Link + "] ";
    EXPECT_EQ(Count(station.All, tag + "plugged in"), std::size_t{Cycles});
    EXPECT_EQ(Count(station.All, tag + "PASS"), std::size_t{Cycles / 2});
    EXPECT_EQ(Count(station.All, tag + "ERROR"), std::size_t{Cycles / 2});
  }
  const std::string history = store / "history.json";
  ASSERT_EQ(
      std::system(
          (std::string(KIV_PROG) + " history --format json --db " + db + " >" + history).c_str()),
      0);
  std::istringstream in(kiv::test::ReadText(history));
  for (std::string line; std::getline(in, line);)
    ++records;
  EXPECT_EQ(records, Sims * Cycles + 1);  // and the first run's
  EXPECT_EQ(Count(kiv::test::ReadText(lines), "\n"), std::size_t{Sims * Cycles + 1});
}

// The panel listens on this machine alone unless another address is asked for by name, and then
// says at the start that every machine reaching it sees the station.
TEST(StationEndToEnd, ThePanelIsOnlyForThisMachineUnlessSaidOtherwise) {
  kiv::test::TTempDir dir;
  {
    TStationProcess station({"--watch", dir.Path.string(), "--db", "", "--panel", "0.0.0.0:0"});
    EXPECT_EQ(station.Interrupt(0), 64) << station.All;
    EXPECT_NE(station.All.find("--panel 0.0.0.0:0 is reached from other machines; say so with "
                               "--panel-public"),
              std::string::npos)
        << station.All;
  }
  TStationProcess station(
      {"--watch", dir.Path.string(), "--db", "", "--panel", "0.0.0.0:0", "--panel-public"});
  ASSERT_TRUE(station.WaitFor("Ctrl-C ends")) << station.All;
  EXPECT_NE(station.All.find("kivprog: warning: the panel is open to every machine that reaches "
                             "0.0.0.0:"),
            std::string::npos)
      << station.All;
  EXPECT_NE(station.All.find("kivprog: the panel's controls take the token "), std::string::npos);
  EXPECT_EQ(station.Interrupt(), 130);
}

// A station started again in the middle of the day shows the day's runs on its panel, from the
// store, counted as history counts them for the same day: the runs, each verdict and the
// first-pass yield.
TEST(StationEndToEnd, ThePanelStartedMidDayShowsTheDaysFiguresAsHistoryHasThem) {
  kiv::test::TTempDir dir, store;
  const std::string db = store / "runs.db";
  // Earlier today: a pass, a fail and an error of a programmer that never named itself, and, at
  // the same time, a run of another station.
  const std::string log = store / "log.txt";
  const auto test = [&](const std::string& args) {
    return std::string(KIV_PROG) + " test " + args + " --db " + db + " >>" + log + " 2>&1";
  };
  ASSERT_EQ(std::system((test("--station-name bench-3 --simulate=serial=KP-1 "
                              "--simulate=serial=KP-2,vcc=410 --simulate=silence@A0") +
                         " & " + test("--station-name bench-4 --simulate=serial=KP-5") + "; wait")
                            .c_str()),
            0)
      << kiv::test::ReadText(log);
  TStationProcess station({"--watch", dir.Path.string(), "--db", db, "--station-name", "bench-3",
                           "--panel", "127.0.0.1:0"});
  ASSERT_TRUE(station.WaitFor("Ctrl-C ends")) << station.All;
  const auto at = station.All.find("panel at http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << station.All;
  const int port = std::atoi(station.All.c_str() + at + 26);
  const std::string stream = kiv::test::HttpExchange(port, "GET /events HTTP/1.0\r\n\r\n", 1000);
  const auto data = stream.find("data: ");
  ASSERT_NE(data, std::string::npos) << stream;
  const auto state =
      nlohmann::json::parse(stream.substr(data + 6, stream.find('\n', data) - data - 6));
  const auto& c = state.at("counts");
  EXPECT_EQ(c.at("runs"), 3) << c;
  std::ostringstream panel;
  panel << "runs " << c.at("runs") << ": PASS " << c.at("passed") << ", FAIL " << c.at("failed")
        << ", ERROR " << c.at("errors") << "; first-pass yield " << c.at("firstPassYield") << " % ("
        << c.at("firstPassed") << " of " << c.at("programmers") << " programmers tested)";
  EXPECT_EQ(station.Interrupt(), 130);

  // History's today: since the local midnight the station counts from.
  const std::time_t midnight = kiv::LocalDayStartMs(kiv::NowUtcMs()) / 1000;
  std::tm utc{};
  gmtime_r(&midnight, &utc);
  char since[32];
  std::strftime(since, sizeof since, "%Y-%m-%dT%H:%M:%SZ", &utc);
  const std::string history = store / "history.txt";
  ASSERT_EQ(std::system((std::string(KIV_PROG) + " history --station bench-3 --since " + since +
                         " --db " + db + " >" + history)
                            .c_str()),
            0);
  const std::string table = kiv::test::ReadText(history);
  EXPECT_NE(table.find("\n" + panel.str() + ","), std::string::npos)
      << panel.str() << "\n"
      << table << kiv::test::ReadText(store / "log.txt");
}

// A fixed slot on a serial server, named in a slot file: Debian's ser2net on loopback in front of
// kivprog-sim. The station asks the server, runs the job on the programmer behind it once, and
// says once, with its cause, that the server went; a slot file it cannot read is refused.
TEST(StationEndToEnd, AFixedSlotOnASerialServerRunsAndItsServerGoingIsSaidOnce) {
  if (kiv::test::Ser2net().empty()) GTEST_SKIP() << "ser2net is not installed";
  kiv::test::TTempDir dir;
  std::filesystem::create_directories(dir / "plugged");
  kiv::test::TSimProcess sim(KIV_SIM, {"serial=KP-5"});
  kiv::test::TSer2net server(dir / "ser2net", {sim.Path});
  ASSERT_GT(server.Pid, 0);
  kiv::test::WriteText(dir / "bench.slots",
                       "# bench 3\nLeft front = usb-0:1\nBench A = " + server.Name() + "\n");
  TStationProcess station(
      {"--job", "update", "--slots", dir / "bench.slots", "--watch", dir / "plugged", "--db", ""});
  ASSERT_TRUE(station.WaitFor(", at Bench A (" + server.Name() + "); Ctrl-C ends")) << station.All;
  const std::string lane = "[" + server.Name() + "] ";
  ASSERT_TRUE(station.WaitFor(lane + "programmer v4.6, serial KP-5", 8000)) << station.All;
  ASSERT_TRUE(station.WaitFor(lane + "firmware v4.6 -> v4.7", 10000)) << station.All;
  ASSERT_TRUE(station.WaitFor(lane + "PASS")) << station.All;

  server.Stop();
  const std::string away = "kivprog: Bench A: remote port " + server.Name().substr(10) + " ";
  ASSERT_TRUE(station.WaitFor(away, 5000)) << station.All;
  // Two more questions find it away: nothing more is said.
  station.WaitFor("(not said)", 4500);
  EXPECT_EQ(Count(station.All, away), 1u) << station.All;
  EXPECT_EQ(Count(station.All, lane + "PASS"), 1u) << station.All;
  EXPECT_EQ(station.Interrupt(), 130);
  EXPECT_NE(station.All.find("runs 1, passed 1, failed 0, errors 0\n"), std::string::npos)
      << station.All;

  TStationProcess unreadable({"--slots", dir / "no-such.slots", "--db", ""});
  EXPECT_EQ(unreadable.Interrupt(0), 64);
  EXPECT_NE(unreadable.All.find("slot file " + (dir / "no-such.slots") + " is not a readable file"),
            std::string::npos)
      << unreadable.All;
}
