// The store of results under load.
//   results_bench fill DB N       adds N runs of many programmers over a year to DB (a SQLite
//                                 file or a postgresql:// URI), each run with its own run id
//   results_bench measure DB      the figures of the README (DB filled before); writes 200 new
//                                 runs into it (201: the first, which opens the store, apart);
//                                 on SQLite the disk's own synced writes are timed beside them
//   results_bench demo DB         a small store for the report's screenshot: one programmer
//   results_bench scale DB [N]    the report and the history over N runs (1,000,000 by default):
//                                 a SQLite DB that holds exactly N runs is used as it is, any
//                                 other is made anew in bulk (bench/scale.sh)
//   results_bench bulk DB N       a new SQLite store of fill's N runs, made in bulk (the store's
//                                 own rows, prepared statements, large transactions, the indexes
//                                 made afterwards, the totals built by the store's own step)
//   results_bench rows N RUNS PINS READINGS
//                                 the rows of fill's N runs as the store keeps them, as CSV for
//                                 PostgreSQL's COPY into empty tables (bench/pg_fill.sh): runs
//                                 with their ids 1 to N, then pins and readings
// Every mode counts what the store holds before it prints a figure, and fails (exit status 2)
// when that is not what it made. measure and scale end with 1 when a figure misses its target,
// unless --informational is given.

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

#include "CarriedImage.h"
#include "Device.h"
#include "DiskSync.h"
#include "Export.h"
#include "HtmlReport.h"
#include "Recorder.h"
#include "RunId.h"
#include "SampleOutcomes.h"
#include "SimLine.h"
#include "Store.h"
#include "StoredRows.h"
#include "Targets.h"
#include "Workbench.h"

using namespace kiv;
using namespace kiv::results;
using kiv::bench::TTargets;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t Day = 86400000;
constexpr std::int64_t Start = 1734307200000;  // 2024-12-16 00:00 UTC
constexpr int Serials = 2000;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

std::string SerialOf(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "KP-%05d", n);
  return buf;
}

// One real run against the in-process stand-in on the virtual clock, set up by its switches, so
// what is stored is exactly what runs produce.
template <class TOutcome>
TOutcome DemoRun(const std::string& switches, std::int64_t whenMs) {
  sim::TConfig config;
  if (const std::string error = sim::ApplySwitches(config, switches); !error.empty())
    throw std::runtime_error(error);
  TVirtualClock clock;
  sim::TProgrammer device(config);
  sim::TSimLine line(device, clock);
  TComIo io(line, clock, [] { return std::string("/dev/ttyACM0"); });
  TNoEvents quiet;  // the demo keeps only the outcomes
  TWorkbench bench(quiet, io, clock);
  bench.WallClock = [whenMs] {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(whenMs));
  };
  if constexpr (std::is_same_v<TOutcome, TUpdateOutcome>) {
    bench.ImageSource = CarriedImageBytes;
    bench.LoadImageInfo();
    return bench.RunUpdate({});
  } else {
    return bench.RunTest({});
  }
}

// A year of a busy line, made from real runs: each programmer has its own offset per reading, a
// few drift toward a limit over the year, every reading has a little noise, and a few runs find a
// line stuck, fail to answer or update the firmware.
class TProduction {
 public:
  explicit TProduction(std::int64_t whenMs)
      : Test(MakeRecord(DemoRun<TTestOutcome>("serial=KP-00000", whenMs))),
        Written(MakeRecord(DemoRun<TUpdateOutcome>("serial=KP-00000", whenMs))),
        UpToDate(MakeRecord(DemoRun<TUpdateOutcome>("serial=KP-00000,fwversion=47", whenMs))),
        Silent(MakeRecord(DemoRun<TTestOutcome>("serial=KP-00000,silence@A0", whenMs))) {
    std::mt19937 random(4580);
    std::normal_distribution<double> unit(0, 1.5);
    for (auto& offsets : Offsets)
      for (int& cv : offsets)
        cv = int(std::lround(unit(random)));
  }

  TRunRecord At(std::mt19937& random, std::int64_t whenMs, double yearPart) {
    // Programmers come new to the line and leave it: each is run for about a month.
    const int n = static_cast<int>(yearPart * 365 * 20 + random() % 600);
    const unsigned roll = random() % 1000;
    TRunRecord r = roll < 70 ? UpToDate : roll < 100 ? Written : roll < 108 ? Silent : Test;
    // Each run is a run of its own, as on a line: its own id, its own few milliseconds more or
    // less, whoever stood at the station that shift, and the order of that week.
    r.RunId = NewRunId();
    r.StartedMs = whenMs;
    r.DurationMs += int(random() % 41) - 20;
    const int station = n % 4 + 1;
    const std::int64_t hours = (whenMs - Start) / 3600000;
    r.Station = "station-" + std::to_string(station);
    r.Operator = "op-" + std::to_string(station) + "-" + std::to_string(hours % 24 / 8);
    r.Order = "WO-" + std::to_string(1000 + hours / (24 * 7));
    r.Port = "/dev/ttyACM" + std::to_string(random() % 8);
    r.ProgramVersion = "1.0.0";
    if (r.Serial) r.Serial = SerialOf(n);
    if (r.Job != TJob::Test || r.Readings.empty()) return r;
    // Every 40th programmer drifts down on its driven-high readings, by 0.16 V over its month.
    const double age = std::clamp(yearPart - double(n - 600) / (365 * 20), 0.0, 600.0 / (365 * 20));
    const double drift = n % 40 == 0 ? -16 * age / (600.0 / (365 * 20)) : 0;
    const int stuck = roll >= 970 ? int(random() % r.Readings.size()) : -1;
    bool anyFailed = false;
    for (std::size_t i = 0; i < r.Readings.size(); ++i) {
      TStoredReading& rd = r.Readings[i];
      if (!rd.Low) continue;
      const bool drivenHigh = rd.Centivolts > 100 && rd.Command == 0xA3;
      int cv = rd.Centivolts + Offsets[n % Serials][i % Offsets[0].size()] + int(random() % 5) - 2 +
               (drivenHigh ? int(std::lround(drift)) : 0);
      if (int(i) == stuck) cv = drivenHigh ? 120 : 240;
      rd.Centivolts = std::max(cv, 0);
      rd.Passed = rd.Centivolts >= *rd.Low && rd.Centivolts <= *rd.High;
      if (*rd.Passed) continue;
      anyFailed = true;
      for (TStoredPin& p : r.Pins)
        if (p.Pin == rd.Pin) {
          p.Passed = false;
          p.Result = "failed";
        }
    }
    if (anyFailed) r.Verdict = TVerdict::ErrorsFound;
    return r;
  }

 private:
  TRunRecord Test, Written, UpToDate, Silent;
  std::array<std::array<int, 24>, Serials> Offsets{};
};

// The year of n runs, oldest first: the same runs for the same n, each with a run id of its own.
template <class F>
void Produce(int n, F&& take) {
  std::mt19937 random(4580);
  TProduction line(Start);
  for (int i = 0; i < n; ++i) {
    const std::int64_t when = Start + static_cast<std::int64_t>(i) * (365 * Day / n);
    take(line.At(random, when, double(i) / n));
  }
}

// Adds n runs and counts what the store holds afterwards: 2 when that is not n more than before.
int Fill(const std::string& db, int n) {
  // Not synced: this fills, it does not measure the write. Many runs to a transaction.
  auto store = TStore::Open(db, {.Durable = false});
  const std::int64_t before = store->Count();
  const auto t0 = Clock::now();
  std::vector<TRunRecord> batch;
  Produce(n, [&](TRunRecord r) {
    batch.push_back(std::move(r));
    if (batch.size() == 20000) {
      store->WriteAll(batch);
      batch.clear();
    }
  });
  if (!batch.empty()) store->WriteAll(batch);
  const double seconds = Ms(Clock::now() - t0) / 1000;
  const std::int64_t after = store->Count();
  std::printf("filled %d runs in %.1f s; the store counts %lld runs, %lld more than before\n", n,
              seconds, static_cast<long long>(after), static_cast<long long>(after - before));
  if (after - before != n) {
    std::fprintf(stderr, "results_bench: asked for %d runs, the store holds %lld more\n", n,
                 static_cast<long long>(after - before));
    return 2;
  }
  // The fill's pages are on the disk before anything is measured: otherwise the first synced
  // write after it waits for the whole file to be flushed.
  if (!TStore::IsPostgresUri(db)) {
    store->Tidy();
    store.reset();
    for (const char* end : {"", "-wal"})
      if (const int fd = ::open((db + end).c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        ::fsync(fd);
        ::close(fd);
      }
  }
  return 0;
}

// A value as PostgreSQL's CSV takes it: NULL unquoted and empty, every text quoted.
void PutCsv(std::FILE* out, const db::TValue& v) {
  if (v.Kind == db::TValue::Null) return;
  if (v.Kind == db::TValue::Int) {
    std::fprintf(out, "%lld", static_cast<long long>(v.Number));
    return;
  }
  std::fputc('"', out);
  for (char c : v.String) {
    if (c == '"') std::fputc('"', out);
    std::fputc(c, out);
  }
  std::fputc('"', out);
}

// Rows of `width` values each, every one led by the run's id.
void PutRows(std::FILE* out, std::int64_t id, const db::TParams& values, std::size_t width) {
  for (std::size_t i = 0; i < values.size(); i += width) {
    std::fprintf(out, "%lld", static_cast<long long>(id));
    for (std::size_t k = i; k < i + width; ++k) {
      std::fputc(',', out);
      PutCsv(out, values[k]);
    }
    std::fputc('\n', out);
  }
}

// Fill's n runs as the store's rows (db::RowsOf, what Put writes), for a COPY into a store whose
// tables are empty; their totals are then built by the store's own step for runs stored before
// them. Their columns are what `columns TABLE` prints.
int Rows(int n, const std::string& runs, const std::string& pins, const std::string& readings) {
  std::FILE* out[3] = {};
  const std::string paths[3] = {runs, pins, readings};
  for (int k = 0; k < 3; ++k) {
    out[k] = std::fopen(paths[k].c_str(), "w");
    if (!out[k]) throw std::runtime_error("cannot write " + paths[k]);
    std::setvbuf(out[k], nullptr, _IOFBF, 1 << 20);
  }
  std::int64_t id = 0;
  Produce(n, [&](const TRunRecord& r) {
    const db::TRows rows = db::RowsOf(r, false);
    PutRows(out[0], ++id, rows.Run, rows.Run.size());
    PutRows(out[1], id, rows.Pins, db::PinWidth);
    PutRows(out[2], id, rows.Readings, db::ReadingWidth);
  });
  bool written = true;
  for (std::FILE* f : out)
    written = std::fclose(f) == 0 && written;
  if (!written) throw std::runtime_error("the rows were not all written");
  std::fprintf(stderr, "results_bench: rows of %lld runs written\n", static_cast<long long>(id));
  return 0;
}

// A new SQLite store of fill's n runs in bulk, what PostgreSQL's COPY is to bench/pg_fill.sh:
// the store makes its tables; the rows it would write (db::RowsOf) go in by prepared statements
// in large transactions, the indexes are made afterwards; the totals are then built by the store's
// own step for runs stored before them. Counted as fill counts.
int Bulk(const std::string& path, int n) {
  if (std::filesystem::exists(path)) throw std::runtime_error(path + " exists already");
  TStore::Open(path);
  const auto t0 = Clock::now();
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + path);
  const auto exec = [db](const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string why = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(sql.substr(0, 60) + ": " + why);
    }
  };
  const auto prepare = [db](const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
      throw std::runtime_error(sql.substr(0, 60) + ": " + sqlite3_errmsg(db));
    return s;
  };
  exec("PRAGMA journal_mode=DELETE");
  exec("PRAGMA synchronous=OFF");
  exec("PRAGMA cache_size=-262144");
  std::vector<std::string> indexes;
  {
    sqlite3_stmt* s = prepare(
        "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL AND "
        "tbl_name IN ('runs', 'pins', 'readings')");
    std::vector<std::string> names;
    while (sqlite3_step(s) == SQLITE_ROW) {
      names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
      indexes.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
    }
    sqlite3_finalize(s);
    for (const std::string& name : names)
      exec("DROP INDEX " + name);
  }
  const auto marks = [](std::size_t k) {
    std::string m = "?";
    for (std::size_t i = 1; i < k; ++i)
      m += ", ?";
    return m;
  };
  sqlite3_stmt* runs = nullptr;
  sqlite3_stmt* pins = prepare(std::string("INSERT INTO pins (run_id, ") + db::PinColumns +
                               ") VALUES (" + marks(db::PinWidth + 1) + ")");
  sqlite3_stmt* readings =
      prepare(std::string("INSERT INTO readings (run_id, ") + db::ReadingColumns + ") VALUES (" +
              marks(db::ReadingWidth + 1) + ")");
  const auto put = [&](sqlite3_stmt* s, std::int64_t id, const db::TParams& values,
                       std::size_t width) {
    for (std::size_t i = 0; i < values.size(); i += width) {
      sqlite3_reset(s);
      sqlite3_bind_int64(s, 1, id);
      for (std::size_t k = 0; k < width; ++k) {
        const db::TValue& v = values[i + k];
        const int at = int(k) + 2;
        if (v.Kind == db::TValue::Null)
          sqlite3_bind_null(s, at);
        else if (v.Kind == db::TValue::Int)
          sqlite3_bind_int64(s, at, v.Number);
        else
          sqlite3_bind_text(s, at, v.String.data(), int(v.String.size()), SQLITE_TRANSIENT);
      }
      if (sqlite3_step(s) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    }
  };
  std::int64_t id = 0;
  exec("BEGIN");
  Produce(n, [&](const TRunRecord& r) {
    const db::TRows rows = db::RowsOf(r, false);
    if (!runs)
      runs = prepare(std::string("INSERT INTO runs (id, ") + db::RunRowColumns + ") VALUES (" +
                     marks(rows.Run.size() + 1) + ")");
    put(runs, ++id, rows.Run, rows.Run.size());
    put(pins, id, rows.Pins, db::PinWidth);
    put(readings, id, rows.Readings, db::ReadingWidth);
    if (id % 200000 == 0) {
      exec("COMMIT");
      std::printf("%lld runs written, %.0f s\n", static_cast<long long>(id),
                  Ms(Clock::now() - t0) / 1000);
      std::fflush(stdout);
      exec("BEGIN");
    }
  });
  exec("COMMIT");
  for (sqlite3_stmt* s : {runs, pins, readings})
    sqlite3_finalize(s);
  for (const std::string& sql : indexes)
    exec(sql);
  // As the steps that made the totals leave a store that held runs: none added up yet, every
  // table of totals (each with its table of how far it was built).
  {
    sqlite3_stmt* s = prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE '%\\_built' ESCAPE "
        "'\\'");
    std::vector<std::string> built;
    while (sqlite3_step(s) == SQLITE_ROW)
      built.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    sqlite3_finalize(s);
    if (built.empty()) throw std::runtime_error("the store keeps no totals");
    for (const std::string& table : built)
      exec("UPDATE " + table + " SET upto = (SELECT MAX(id) FROM runs), done = 0");
  }
  exec("PRAGMA journal_mode=WAL");
  sqlite3_close(db);
  std::printf("rows and indexes in %.0f s\n", Ms(Clock::now() - t0) / 1000);
  std::fflush(stdout);
  int told = -1;
  auto store =
      TStore::Open(path, {.Progress = [&told](std::int64_t done, std::int64_t all) {
                     const int tenth = all > 0 ? int(10 * done / all) : 10;
                     if (tenth == told) return;
                     told = tenth;
                     std::printf("adding up the totals: %lld of %lld runs\n",
                                 static_cast<long long>(done), static_cast<long long>(all));
                     std::fflush(stdout);
                   }});
  const std::int64_t counted = store->Count();
  std::printf("filled %d runs in bulk in %.0f s; the store counts %lld runs\n", n,
              Ms(Clock::now() - t0) / 1000, static_cast<long long>(counted));
  if (counted != n) {
    std::fprintf(stderr, "results_bench: asked for %d runs, the store holds %lld\n", n,
                 static_cast<long long>(counted));
    return 2;
  }
  return 0;
}

// The columns of the rows above, for COPY: "runs (id, ...)".
int Columns(const std::string& table) {
  if (table == "runs")
    std::printf("runs (id, %s)\n", db::RunRowColumns);
  else if (table == "pins")
    std::printf("pins (run_id, %s)\n", db::PinColumns);
  else if (table == "readings")
    std::printf("readings (run_id, %s)\n", db::ReadingColumns);
  else
    return 64;
  return 0;
}

// A programmer of the middle of the year, whose history is as long as any: the newest run with a
// serial before the middle.
std::string MidYearSerial(TStore& store) {
  for (const TRunRecord& r :
       store.Query({.UntilMs = Start + 182 * Day, .Limit = 50}, TDetail::Runs))
    if (r.Serial) return *r.Serial;
  return SerialOf(1234);
}

template <class F>
double Best(int times, F&& f) {
  double best = 1e30;
  for (int i = 0; i < times; ++i) {
    const auto t = Clock::now();
    f();
    best = std::min(best, Ms(Clock::now() - t));
  }
  return best;
}

int Measure(const std::string& db, TTargets& targets) {
  auto store = TStore::Open(db);
  const std::int64_t runs = store->Count();
  std::printf("runs stored (counted):         %lld\n", static_cast<long long>(runs));
  if (runs == 0) {
    targets.Broken("the store holds no runs: fill it first");
    return targets.ExitStatus();
  }
  if (!TStore::IsPostgresUri(db)) {
    const auto bytes = std::filesystem::file_size(db);
    std::printf("database size per run:         %.0f bytes (%.1f MB in all, read from the file)\n",
                double(bytes) / double(runs), double(bytes) / 1e6);
  }

  // Writing one record, as a run's end does: a recorder, one transaction, synced to disk. Every
  // one is a new run, so every write adds its rows. The recorder opens the store at its first
  // write, once for the process and on its own thread: that write is shown apart.
  {
    constexpr int Writes = 200;
    TRecorder recorder(db);
    std::mt19937 random(1);
    TProduction line(Start);
    std::vector<double> times;
    double first = 0;
    for (int i = 0; i <= Writes; ++i) {
      const TRunRecord r = line.At(random, Start + 366 * Day + i, 1);
      const auto t = Clock::now();
      if (auto failure = recorder.Record(r)) {
        std::printf("%s\n", failure->c_str());
        return 2;
      }
      (i == 0 ? first : times.emplace_back()) = Ms(Clock::now() - t);
      if (i % bench::CommitBurst == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(bench::CommitPauseMs));
    }
    std::printf("the recorder's first write, opening the store: %.1f ms\n", first);
    const std::int64_t added = store->Count() - runs - 1;
    std::sort(times.begin(), times.end());
    const double median = bench::Percentile(times, 50), p99 = bench::Percentile(times, 99);
    std::printf(
        "write one record:              median %.2f ms, 95th %.2f ms, 99th %.2f ms, max %.2f ms; "
        "%d writes, %lld runs more in the store\n",
        median, bench::Percentile(times, 95), p99, times.back(), Writes,
        static_cast<long long>(added));
    if (added != Writes) targets.Broken("the writes did not all add a run");
    // What the disk under the store gave any synced write meanwhile: the figures' floor.
    if (!TStore::IsPostgresUri(db))
      bench::PrintDiskSync(bench::DiskSync(std::filesystem::absolute(db).parent_path(), Writes,
                                           bench::DiskSyncPages));
    if (TStore::IsPostgresUri(db)) {
      targets.AtMost("write one record, worst", times.back(), 47.8, "ms");
    } else {
      targets.AtMost("write one record, median", median, bench::CommitMedianMs, "ms");
      targets.AtMost("write one record, 99th percentile", p99, bench::CommitP99Ms, "ms");
      targets.AtMost("write one record, worst", times.back(), bench::CommitWorstMs, "ms");
    }
  }
  const std::string serial = MidYearSerial(*store);
  std::size_t found = 0;
  const double history = Best(20, [&] {
    std::ostringstream out;
    auto r = store->Query({.Serial = serial}, TDetail::FailedPins);
    WriteTable(out, r);
    found = r.size();
  });
  std::printf("one serial's history (table):  %.2f ms for %zu runs read back\n", history, found);
  if (found == 0) targets.Broken("no run of " + serial + " read back");
  targets.AtMost("one serial's history", history, 20, "ms");
  std::size_t csvBytes = 0, csvRuns = 0;
  const double csv = Best(3, [&] {
    std::ostringstream out;
    const auto all = store->Query({}, TDetail::FailedPins);
    WriteCsv(out, all);
    csvBytes = out.str().size();
    csvRuns = all.size();
  });
  std::printf("CSV export of all runs:        %.0f ms, %.1f MB, %zu runs read back\n", csv,
              double(csvBytes) / 1e6, csvRuns);
  if (std::int64_t(csvRuns) != store->Count()) targets.Broken("the CSV export missed runs");
  targets.AtMost("CSV export of all runs", csv, 2000, "ms");
  std::size_t htmlBytes = 0;
  std::int64_t htmlRuns = 0;
  const double html = Best(5, [&] {
    std::ostringstream out;
    const TSummary summary = store->Summarise({.Serial = serial});
    WriteHtmlReport(out, summary, "serial " + serial, Start);
    htmlBytes = out.str().size();
    htmlRuns = 0;
    for (const TDayCount& d : summary.Days)
      htmlRuns += d.Runs;
  });
  std::printf("HTML report of one serial:     %.1f ms, %.0f kB, over %lld runs\n", html,
              double(htmlBytes) / 1e3, static_cast<long long>(htmlRuns));
  if (htmlRuns != std::int64_t(found)) targets.Broken("the report counted other runs than history");
  targets.AtMost("HTML report of one serial", html, 1000, "ms");
  return targets.ExitStatus();
}

// The peak resident size since the last reset, and a reset: the kernel keeps the high-water mark
// per process and clears it on request.
std::int64_t PeakKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  return 0;
}
std::int64_t ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  return 0;
}
void ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}
// What the process held before it did anything.
const std::int64_t StartKb = ResidentKb();
// The arguments as given, for the fresh process.
std::vector<char*> Given;

int Scale(const std::string& db, int n, TTargets& targets) {
  const bool file = !TStore::IsPostgresUri(db);
  // What making or building a store leaves in the process is not the report's: after either the
  // figures are taken by a fresh process.
  const auto afresh = [] {
    std::printf("measured by a fresh process\n");
    std::fflush(stdout);
    ::execv("/proc/self/exe", Given.data());
    throw std::runtime_error("cannot start a fresh process");
  };
  if (file && !std::filesystem::exists(db)) {
    if (const int status = Bulk(db, n)) return status;
    afresh();
  }
  // Opened as the report opens it, to read; a store of an older version has its totals built
  // here first.
  bool built = false;
  auto store =
      TStore::Open(db, {.Create = false,
                        .ReadOnly = true,
                        .Progress = [&built](std::int64_t done, std::int64_t all) {
                          built = true;
                          if (done == all || done % (all / 10 + 1) < 20000)
                            std::printf("adding up the totals: %lld of %lld runs\n",
                                        static_cast<long long>(done), static_cast<long long>(all));
                          std::fflush(stdout);
                        }});
  std::int64_t stored = store->Count();
  if (stored != n) {
    if (!file)
      throw std::runtime_error("the database holds " + std::to_string(stored) + " runs, not " +
                               std::to_string(n) + "; fill it first (bench/scale.sh)");
    store.reset();
    for (const char* end : {"", "-wal", "-shm", "-journal"})
      std::filesystem::remove(db + end);
    if (const int status = Bulk(db, n)) return status;
    afresh();
  }
  if (built) {
    store.reset();
    afresh();
  }
  std::printf("runs stored (counted):         %lld\n", static_cast<long long>(stored));
  if (stored != n) {
    targets.Broken("the store holds other than " + std::to_string(n) + " runs");
    return targets.ExitStatus();
  }
  // Each report is timed on its own; its memory is the peak of the resident size while it is
  // made, beyond what the process held when it started.
  std::vector<double> times, peaksMb;
  std::size_t bytes = 0;
  std::int64_t counted = 0, readings = 0;
  bool fromTotals = true;
  for (int i = 0; i < 3; ++i) {
    ResetPeak();
    const auto t = Clock::now();
    std::ostringstream out;
    const TSummary summary = store->Summarise({});
    WriteHtmlReport(out, summary, "all runs", Start);
    times.push_back(Ms(Clock::now() - t));
    peaksMb.push_back(double(PeakKb() - StartKb) / 1024);
    bytes = std::size_t(out.tellp());
    fromTotals = fromTotals && summary.FromTotals;
    counted = readings = 0;
    for (const TDayCount& d : summary.Days)
      counted += d.Runs;
    for (const auto& [key, t] : summary.Readings)
      readings += t.Count + t.Stuck;
  }
  std::sort(times.begin(), times.end());
  std::sort(peaksMb.begin(), peaksMb.end());
  const bool postgres = !file;
  std::printf(
      "HTML report of all runs:       %.0f / %.0f / %.0f ms (min / median / max of 3), %.2f MB; "
      "%.2f / %.2f / %.2f MB more memory at its peak than at the start; over %lld runs and "
      "%lld readings counted%s\n",
      times[0], times[1], times[2], double(bytes) / 1e6, peaksMb[0], peaksMb[1], peaksMb[2],
      static_cast<long long>(counted), static_cast<long long>(readings),
      fromTotals ? ", from the totals" : ", from the runs");
  if (counted != stored) targets.Broken("the report counted other runs than the store holds");
  if (!fromTotals) targets.Broken("the report read the runs, not the totals");
  targets.AtMost("HTML report of all runs, median", times[1], postgres ? 1500 : 1000, "ms");
  targets.AtMost("the report's file", double(bytes) / 1e6, double(MaxReportBytes) / 1e6, "MB");
  if (!postgres)
    targets.AtMost("memory at the report's peak beyond the start, most", peaksMb[2], 8, "MB");
  // For bench/scale.sh's table of growth.
  std::printf("growth: %lld runs %.1f ms\n", static_cast<long long>(stored), times[1]);
  std::int64_t monthRuns = 0;
  const double month = Best(3, [&] {
    std::ostringstream out;
    const TSummary summary =
        store->Summarise({.SinceMs = Start + 75 * Day, .UntilMs = Start + 105 * Day});
    WriteHtmlReport(out, summary, "a month", Start);
    monthRuns = 0;
    for (const TDayCount& d : summary.Days)
      monthRuns += d.Runs;
  });
  std::printf("HTML report of a month:        %.0f ms over %lld runs counted\n", month,
              static_cast<long long>(monthRuns));
  const std::string serial = MidYearSerial(*store);
  std::size_t found = 0;
  const double history = Best(20, [&] {
    std::ostringstream out;
    auto r = store->Query({.Serial = serial}, TDetail::FailedPins);
    WriteTable(out, r);
    found = r.size();
  });
  std::printf("one serial's history (table):  %.2f ms for %zu runs read back\n", history, found);
  if (found == 0) targets.Broken("no run of " + serial + " read back");
  targets.AtMost("one serial's history", history, 20, "ms");
  std::size_t newestRuns = 0;
  const double newest = Best(20, [&] {
    std::ostringstream out;
    const auto r = store->Query({.Limit = 100}, TDetail::FailedPins);
    WriteTable(out, r);
    newestRuns = r.size();
  });
  std::printf("the newest 100 runs (table):   %.2f ms for %zu runs read back\n", newest,
              newestRuns);
  if (newestRuns != 100) targets.Broken("not 100 runs read back");
  targets.AtMost("the newest 100 runs", newest, 20, "ms");
  return targets.ExitStatus();
}

// Forty days of one programmer on a line: tests most days, the supply drifting, a few failures.
// One real run against the in-process stand-in on the virtual clock, set up by its switches, so
// the report shows exactly what runs produce.
int Demo(const std::string& db) {
  std::mt19937 random(7);
  auto store = TStore::Open(db);
  const std::int64_t before = store->Count();
  int written = 0;
  const std::int64_t first = 1763251200000;  // 2025-11-16
  const std::string serial = "serial=KP-01234";
  for (int d = 0; d < 30; ++d) {
    const int perDay = 1 + int(random() % 3);
    for (int k = 0; k < perDay; ++k) {
      const std::int64_t when = first + d * Day + (8 + k * 3) * 3600000 + int(random() % 1800000);
      const int drift = int(std::lround(6 * std::sin(d / 4.0))) + int(random() % 3) - 1;
      std::string switches = serial + ",vcc=" + std::to_string(331 + drift);
      if (d == 11 && k == 0) switches += ",value=SCK:2:120:high";
      if (d == 23 && k == 0) switches += ",value=RESET:0:120:high";
      if (d == 24 && k == 0) switches += ",value=SCK:1:120:high";
      const char* station = k % 2 ? "line-2" : "line-1";
      store->Write(MakeRecord(DemoRun<TTestOutcome>(switches, when), {station, "1.0.0"}));
      ++written;
    }
    if (d == 5) {
      store->Write(MakeRecord(DemoRun<TUpdateOutcome>(serial, first + d * Day + 3600000),
                              {"line-1", "1.0.0"}));
      ++written;
    }
    if (d == 17) {
      store->Write(
          MakeRecord(DemoRun<TTestOutcome>(serial + ",silence@A0", first + d * Day + 7200000),
                     {"line-2", "1.0.0"}));
      ++written;
    }
  }
  const std::int64_t added = store->Count() - before;
  std::printf("wrote %d runs; the store counts %lld more than before\n", written,
              static_cast<long long>(added));
  if (added != written) {
    std::fprintf(stderr, "results_bench: wrote %d runs, the store holds %lld more\n", written,
                 static_cast<long long>(added));
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Given.assign(argv, argv + argc + 1);
  TTargets targets(argc, argv);
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "fill" && argc == 4) return Fill(argv[2], std::stoi(argv[3]));
    if (mode == "measure" && argc == 3) return Measure(argv[2], targets);
    if (mode == "demo" && argc == 3) return Demo(argv[2]);
    if (mode == "bulk" && argc == 4) return Bulk(argv[2], std::stoi(argv[3]));
    if (mode == "rows" && argc == 6) return Rows(std::stoi(argv[2]), argv[3], argv[4], argv[5]);
    if (mode == "columns" && argc == 3) return Columns(argv[2]);
    if (mode == "scale" && (argc == 3 || argc == 4))
      return Scale(argv[2], argc == 4 ? std::stoi(argv[3]) : 1000000, targets);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "results_bench: %s\n", e.what());
    return 2;
  }
  std::fprintf(
      stderr,
      "usage: results_bench fill DB N | measure DB | demo DB | scale DB [N] | bulk DB N | rows N "
      "RUNS PINS "
      "READINGS | columns TABLE [--informational]\n");
  return 64;
}
