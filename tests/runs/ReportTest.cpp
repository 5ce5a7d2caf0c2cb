#include <gtest/gtest.h>

#include <sstream>
#include <variant>

#include "Lane.h"
#include "ProgramVersion.h"
#include "Record.h"
#include "Report.h"
#include "Workbench.h"

using namespace kiv;
using nlohmann::ordered_json;
using namespace std::chrono;

namespace {

// Every pin named as a run names them before judging any.
void NamePins(TTestOutcome& o) {
  for (std::size_t i = 0; i < Pins().size(); ++i)
    o.Pins[i] = {Pins()[i].Pin, Pins()[i].Line, Pins()[i].Label, TPinResult::NotChecked};
}

TTestOutcome TestOf(TTestVerdict verdict, std::string failure = "") {
  TTestOutcome o;
  o.Verdict = verdict;
  o.FailureText = std::move(failure);
  return o;
}

TUpdateOutcome UpdateOf(TUpdateVerdict verdict, std::string failure = "") {
  TUpdateOutcome o;
  o.Verdict = verdict;
  o.FailureText = std::move(failure);
  o.VersionBefore = 46;
  if (verdict == TUpdateVerdict::Written) o.VersionAfter = 47;
  return o;
}

const auto At = sys_days(year(2026) / 12 / 16) + 7h + 41min + 3s + 123ms;

}  // namespace

// Every verdict and a few kinds of failure: the exit status and the report's verdict keys.
TEST(Report, ExitStatusAndVerdictKeysFollowTheVerdict) {
  struct Case {
    std::variant<TTestOutcome, TUpdateOutcome> Outcome;
    int Exit;
    std::string Verdict, Status;
    ordered_json FailureText;
  };
  const Case cases[] = {
      {TestOf(TTestVerdict::Passed), 0, "passed", "OK", nullptr},
      {TestOf(TTestVerdict::ErrorsFound), 1, "errors-found", "Errors found * Fehler gefunden",
       nullptr},
      {TestOf(TTestVerdict::Failed,
              "Can't connect to Programmer\r\nVerbindung zum Programmer nicht m\xC3\xB6glich\r\nNO "
              "ANSWER"),
       2, "failed", "ERROR",
       "Can't connect to Programmer\r\nVerbindung zum Programmer nicht m\xC3\xB6glich\r\nNO "
       "ANSWER"},
      {TestOf(TTestVerdict::Failed, "Wrong programmer type\r\nFalscher Programmer"), 2, "failed",
       "ERROR", "Wrong programmer type\r\nFalscher Programmer"},
      {TestOf(TTestVerdict::Failed, "Unable to open com port (Error: 2)"), 2, "failed", "ERROR",
       "Unable to open com port (Error: 2)"},
      {TestOf(TTestVerdict::Interrupted, "Interrupted"), 130, "interrupted", "", "Interrupted"},
      {UpdateOf(TUpdateVerdict::Written), 0, "written", "OK", nullptr},
      {UpdateOf(TUpdateVerdict::UpToDate), 0, "up-to-date", "", nullptr},
      {UpdateOf(TUpdateVerdict::Failed, "KIV-PROG not found"), 2, "failed", "ERROR",
       "KIV-PROG not found"},
      {UpdateOf(TUpdateVerdict::Failed, "Error writing Flash\r\nNO ANSWER"), 2, "failed", "ERROR",
       "Error writing Flash\r\nNO ANSWER"},
      {UpdateOf(TUpdateVerdict::Interrupted, "Interrupted"), 130, "interrupted", "", "Interrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Verdict + " " + c.FailureText.dump());
    std::visit(
        [&](const auto& outcome) {
          ordered_json r;
          if constexpr (std::is_same_v<std::decay_t<decltype(outcome)>, TTestOutcome>) {
            r = TestReport(outcome);
            EXPECT_EQ(r["job"], "test");
            EXPECT_EQ(r["update"], nullptr);
          } else {
            r = UpdateReport(outcome);
            const bool written = c.Verdict == "written";
            EXPECT_EQ(r["job"], "update");
            EXPECT_EQ(r["test"], nullptr);
            EXPECT_EQ(r["update"]["written"], written);
            EXPECT_EQ(r["update"]["upToDate"], c.Verdict == "up-to-date");
            EXPECT_EQ(r["update"]["versionBefore"], "v4.6");
            EXPECT_EQ(r["programmer"]["version"], "v4.6");
            EXPECT_EQ(r["update"]["versionAfter"], written ? ordered_json("v4.7") : nullptr);
          }
          EXPECT_EQ(ExitStatus(outcome), c.Exit);
          EXPECT_EQ(r["schemaVersion"], 3);
          EXPECT_EQ(r["verdict"], c.Verdict);
          EXPECT_EQ(r["status"], c.Status);
          if (c.FailureText.is_null())
            EXPECT_EQ(r["failure"], nullptr);
          else
            EXPECT_EQ(r["failure"]["text"], c.FailureText);
          EXPECT_EQ(r["programVersion"], ProgramVersion);
          EXPECT_EQ(r["station"], results::HostName());
        },
        c.Outcome);
  }
}

TEST(Report, TestReportCarriesReadingsWithTheirWindowsAndPinResults) {
  TTestOutcome o = TestOf(TTestVerdict::ErrorsFound);
  o.Port = "/dev/ttyUSB0";
  o.StartedAt = At;
  o.DurationMs = 7036;
  o.PowerIndex = 1;
  o.Voltage = 500;
  o.Tolerance = 50;
  o.Programmer = TProgrammerId{23, "KP-000123", 0x4580};
  NamePins(o);
  o.Pins[0] = {1, "MOSI", "MOSI: 0.0V/5.0V", TPinResult::Failed};
  o.Pins[1] = {2, "VCC", "VCC: 5.0V", TPinResult::Passed};
  o.Pins[6] = {9, "MISO", "MISO: no test", TPinResult::NoTest};
  o.Readings = {{0xA3, 0, 0x0000, 498, 2, TLimits{450, 550}, true},
                {0xA3, 1, 0xC810, 0, 1, TLimits{450, 550}, false},
                {0xA5, -1, 0x3000, 1265, 4, TLimits{1200, 1330}, true},
                {0xA3, 7, 0x0000, 3, 0, std::nullopt, std::nullopt}};
  o.Leds = {{0xFFFF, 0xFFFF}, {0x5555, 0x0000}};
  const ordered_json r = TestReport(o);
  const ordered_json& t = r["test"];

  EXPECT_EQ(r["port"], "/dev/ttyUSB0");
  EXPECT_EQ(r["startedAt"], "2026-12-16T07:41:03.123Z");
  EXPECT_EQ(r["durationMs"], 7036);
  EXPECT_EQ(t["supply"],
            ordered_json({{"text", "5 V (USB)"}, {"voltage", 500}, {"tolerance", 50}}));
  EXPECT_EQ(r["programmer"], ordered_json({{"serial", "KP-000123"},
                                           {"version", "v2.3"},
                                           {"testFirmwareVersion", "v2.3"},
                                           {"firmwareVersion", nullptr},
                                           {"sysCode", 0x4580}}));
  ASSERT_EQ(t["pins"].size(), 8u);
  EXPECT_EQ(t["pins"][0], ordered_json({{"pin", 1},
                                        {"line", "MOSI"},
                                        {"label", "MOSI: 0.0V/5.0V"},
                                        {"result", "failed"},
                                        {"passed", false}}));
  EXPECT_EQ(t["pins"][1]["passed"], true);
  EXPECT_EQ(t["pins"][6]["result"], "no-test");
  EXPECT_EQ(t["pins"][6]["passed"], nullptr);
  ASSERT_EQ(t["readings"].size(), 4u);
  EXPECT_EQ(t["readings"][1], ordered_json({{"command", "A3"},
                                            {"channel", 1},
                                            {"pin", 1},
                                            {"driveWord", "0xC810"},
                                            {"centivolts", 0},
                                            {"low", 450},
                                            {"high", 550},
                                            {"passed", false}}));
  EXPECT_EQ(t["readings"][2]["command"], "A5");
  EXPECT_EQ(t["readings"][2]["channel"], nullptr);
  EXPECT_EQ(t["readings"][2]["low"], 1200);
  const ordered_json& closing = t["readings"][3];
  EXPECT_EQ(closing["pin"], nullptr);
  EXPECT_EQ(closing["low"], nullptr);
  EXPECT_EQ(closing["high"], nullptr);
  EXPECT_EQ(closing["passed"], nullptr);
  EXPECT_EQ(t["leds"], ordered_json::array({"0x5555", "0x0000"}));

  // Not identified: nothing known of the programmer; no LED word sent.
  const ordered_json silent = TestReport(TestOf(TTestVerdict::Failed, "NO ANSWER"));
  EXPECT_EQ(silent["programmer"], ordered_json({{"serial", nullptr},
                                                {"version", nullptr},
                                                {"testFirmwareVersion", nullptr},
                                                {"firmwareVersion", nullptr},
                                                {"sysCode", nullptr}}));
  EXPECT_EQ(silent["test"]["leds"], nullptr);
  EXPECT_TRUE(silent["test"]["readings"].empty());
}

TEST(Report, UpdateReportCarriesImageAndBlocks) {
  TUpdateOutcome o = UpdateOf(TUpdateVerdict::Failed, "Error writing Flash\r\nNO ANSWER");
  o.Serial = "KP-000123";
  o.VersionAfter = 47;  // never reported unless written
  o.CarriedVersion = 47;
  o.CarriedInfo = "KIV-PROG";
  o.CarriedEndOffset = 27112;
  o.CarriedSha256 = std::string(64, 'c');
  o.BlocksTotal = 74;
  o.BlocksWritten = 30;
  o.Forced = true;
  const ordered_json r = UpdateReport(o);
  const ordered_json& u = r["update"];
  EXPECT_EQ(r["programmer"], ordered_json({{"serial", "KP-000123"},
                                           {"version", "v4.6"},
                                           {"testFirmwareVersion", nullptr},
                                           {"firmwareVersion", "v4.6"},
                                           {"sysCode", nullptr}}));
  EXPECT_EQ(u["versionBefore"], "v4.6");
  EXPECT_EQ(u["versionAfter"], nullptr);
  EXPECT_EQ(u["carried"], ordered_json({{"version", "v4.7"},
                                        {"info", "KIV-PROG"},
                                        {"endOffset", 27112},
                                        {"sha256", std::string(64, 'c')}}));
  EXPECT_EQ(u["blocks"], 30);
  EXPECT_EQ(u["blocksTotal"], 74);
  EXPECT_EQ(u["forced"], true);

  TUpdateOutcome gone = UpdateOf(TUpdateVerdict::Failed, "KIV-PROG not found");
  gone.VersionBefore.reset();
  const ordered_json g = UpdateReport(gone);
  EXPECT_EQ(g["programmer"]["serial"], nullptr);
  EXPECT_EQ(g["update"]["versionBefore"], nullptr);
}

TEST(Report, TimesAreUtcWithMilliseconds) {
  const std::pair<system_clock::time_point, const char*> cases[] = {
      {sys_days(year(1970) / 1 / 1), "1970-01-01T00:00:00.000Z"},
      {sys_days(year(2028) / 2 / 29) + 23h + 59min + 59s + 999ms, "2028-02-29T23:59:59.999Z"},
      // Below a millisecond is cut, never rounded up into the next second.
      {sys_days(year(2026) / 12 / 31) + 23h + 59min + 59s + 999999us, "2026-12-31T23:59:59.999Z"},
  };
  for (const auto& [t, text] : cases) {
    TTestOutcome o;
    o.StartedAt = t;
    EXPECT_EQ(TestReport(o)["startedAt"], text);
  }
}

// The whole run object of a few outcomes made by hand, key by key in order: what a script reads.
TEST(Report, RunObjectsOfHandMadeOutcomes) {
  static constexpr const char* RunId = "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b";
  const auto test = [](TTestVerdict verdict) {
    TTestOutcome o = TestOf(verdict);
    o.RunId = RunId;
    o.Port = "/dev/ttyUSB0";
    o.StartedAt = At;
    o.DurationMs = 7036;
    return o;
  };
  TTestOutcome passed = test(TTestVerdict::Passed);
  passed.Programmer = TProgrammerId{23, "KP-000123", 0x4580};
  passed.Pins[1] = {2, "VCC", "VCC: 3.3V", TPinResult::Passed};
  passed.Readings = {{0xA3, 0, 0x0000, 331, 2, TLimits{310, 350}, true}};
  passed.Leds = {{0x5555, 0x0000}};
  passed.Limits = {"line 3", "2",
                   "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"};

  TTestOutcome errors = test(TTestVerdict::ErrorsFound);
  errors.Programmer = passed.Programmer;
  errors.PowerIndex = 1;
  errors.Voltage = 500;
  errors.Tolerance = 50;
  errors.Pins[0] = {1, "MOSI", "MOSI: 0.0V/5.0V", TPinResult::Failed};
  errors.Pins[6] = {9, "MISO", "MISO: no test", TPinResult::NoTest};
  errors.Readings = {{0xA3, 1, 0xC810, 0, 1, TLimits{450, 550}, false},
                     {0xA3, 7, 0x0000, 3, 0, std::nullopt, std::nullopt}};

  TTestOutcome denied = test(TTestVerdict::Failed);
  denied.FailureText = "Unable to open com port (Error: 13)";
  denied.FailureKind = TFailureKind::Port;
  denied.FailureCause = "/dev/ttyUSB0: permission denied";
  denied.Pins[0] = {1, "MOSI", "MOSI", TPinResult::NotChecked};

  TTestOutcome stopped = test(TTestVerdict::Interrupted);
  stopped.FailureText = "Interrupted";
  stopped.FailureKind = TFailureKind::Interrupted;

  const auto update = [](TUpdateVerdict verdict) {
    TUpdateOutcome o = UpdateOf(verdict);
    o.RunId = RunId;
    o.Port = "COM3";
    o.StartedAt = At;
    o.DurationMs = 9810;
    o.Serial = "KP-000123";
    o.CarriedVersion = 47;
    o.CarriedInfo = "KIV-PROG FW 4.7";
    o.CarriedEndOffset = 27112;
    return o;
  };
  TUpdateOutcome written = update(TUpdateVerdict::Written);
  written.BlocksTotal = written.BlocksWritten = 74;
  TUpdateOutcome upToDate = update(TUpdateVerdict::UpToDate);
  upToDate.VersionBefore = 47;
  TUpdateOutcome newerKept = update(TUpdateVerdict::NewerKept);
  newerKept.VersionBefore = 48;

  // The keys every object starts with, up to the port.
  const auto head = [](const char* job, const char* verdict, const char* port, int ms) {
    return R"({"schemaVersion": 3, "runId": ")" + std::string(RunId) +
           R"(", "programVersion": "@", "job": ")" + std::string(job) + R"(", "verdict": ")" +
           verdict + R"(", "startedAt": "2026-12-16T07:41:03.123Z", "durationMs": )" +
           std::to_string(ms) +
           R"(, "station": "@", "operator": null, "order": null, "bundle": null, "port": ")" +
           port + "\", ";
  };
  const std::pair<ordered_json, std::string> cases[] = {
      {TestReport(passed), head("test", "passed", "/dev/ttyUSB0", 7036) + R"j(
        "status": "OK", "failure": null,
        "programmer": {"serial": "KP-000123", "version": "v2.3",
                       "testFirmwareVersion": "v2.3", "firmwareVersion": null, "sysCode": 17792},
        "test": {"supply": {"text": "3,3 V", "voltage": 330, "tolerance": 20},
                 "limits": {"name": "line 3", "version": "2",
                            "sha256": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
                 "pins": [{"pin": 2, "line": "VCC", "label": "VCC: 3.3V", "result": "passed",
                           "passed": true}],
                 "readings": [{"command": "A3", "channel": 0, "pin": 2, "driveWord": "0x0000",
                               "centivolts": 331, "low": 310, "high": 350, "passed": true}],
                 "leds": ["0x5555", "0x0000"]},
        "update": null})j"},
      {TestReport(errors), head("test", "errors-found", "/dev/ttyUSB0", 7036) + R"j(
        "status": "Errors found * Fehler gefunden", "failure": null,
        "programmer": {"serial": "KP-000123", "version": "v2.3",
                       "testFirmwareVersion": "v2.3", "firmwareVersion": null, "sysCode": 17792},
        "test": {"supply": {"text": "5 V (USB)", "voltage": 500, "tolerance": 50},
                 "limits": null,
                 "pins": [{"pin": 1, "line": "MOSI", "label": "MOSI: 0.0V/5.0V",
                           "result": "failed", "passed": false},
                          {"pin": 9, "line": "MISO", "label": "MISO: no test",
                           "result": "no-test", "passed": null}],
                 "readings": [{"command": "A3", "channel": 1, "pin": 1, "driveWord": "0xC810",
                               "centivolts": 0, "low": 450, "high": 550, "passed": false},
                              {"command": "A3", "channel": 7, "pin": null, "driveWord": "0x0000",
                               "centivolts": 3, "low": null, "high": null, "passed": null}],
                 "leds": null},
        "update": null})j"},
      {TestReport(denied), head("test", "failed", "/dev/ttyUSB0", 7036) + R"j(
        "status": "ERROR",
        "failure": {"kind": "port", "text": "Unable to open com port (Error: 13)",
                    "cause": "/dev/ttyUSB0: permission denied"},
        "programmer": {"serial": null, "version": null,
                       "testFirmwareVersion": null, "firmwareVersion": null, "sysCode": null},
        "test": {"supply": {"text": "3,3 V", "voltage": 330, "tolerance": 20},
                 "limits": null,
                 "pins": [{"pin": 1, "line": "MOSI", "label": "MOSI", "result": "not-checked",
                           "passed": null}],
                 "readings": [], "leds": null},
        "update": null})j"},
      {TestReport(stopped), head("test", "interrupted", "/dev/ttyUSB0", 7036) + R"j(
        "status": "", "failure": {"kind": "interrupted", "text": "Interrupted", "cause": null},
        "programmer": {"serial": null, "version": null,
                       "testFirmwareVersion": null, "firmwareVersion": null, "sysCode": null},
        "test": {"supply": {"text": "3,3 V", "voltage": 330, "tolerance": 20},
                 "limits": null, "pins": [], "readings": [], "leds": null},
        "update": null})j"},
      {UpdateReport(written), head("update", "written", "COM3", 9810) + R"j(
        "status": "OK", "failure": null,
        "programmer": {"serial": "KP-000123", "version": "v4.6",
                       "testFirmwareVersion": null, "firmwareVersion": "v4.6", "sysCode": null},
        "test": null,
        "update": {"versionBefore": "v4.6", "versionAfter": "v4.7",
                   "carried": {"version": "v4.7", "info": "KIV-PROG FW 4.7", "endOffset": 27112,
                               "sha256": null},
                   "written": true, "upToDate": false, "forced": false,
                   "blocks": 74, "blocksTotal": 74}})j"},
      {UpdateReport(upToDate), head("update", "up-to-date", "COM3", 9810) + R"j(
        "status": "", "failure": null,
        "programmer": {"serial": "KP-000123", "version": "v4.7",
                       "testFirmwareVersion": null, "firmwareVersion": "v4.7", "sysCode": null},
        "test": null,
        "update": {"versionBefore": "v4.7", "versionAfter": null,
                   "carried": {"version": "v4.7", "info": "KIV-PROG FW 4.7", "endOffset": 27112,
                               "sha256": null},
                   "written": false, "upToDate": true, "forced": false,
                   "blocks": 0, "blocksTotal": 0}})j"},
      {UpdateReport(newerKept), head("update", "newer-kept", "COM3", 9810) + R"j(
        "status": "", "failure": null,
        "programmer": {"serial": "KP-000123", "version": "v4.8",
                       "testFirmwareVersion": null, "firmwareVersion": "v4.8", "sysCode": null},
        "test": null,
        "update": {"versionBefore": "v4.8", "versionAfter": null,
                   "carried": {"version": "v4.7", "info": "KIV-PROG FW 4.7", "endOffset": 27112,
                               "sha256": null},
                   "written": false, "upToDate": false, "forced": false,
                   "blocks": 0, "blocksTotal": 0}})j"},
  };
  for (const auto& [object, text] : cases) {
    ordered_json expected = ordered_json::parse(text);
    expected["programVersion"] = ProgramVersion;
    expected["station"] = results::HostName();
    EXPECT_EQ(object, expected) << JsonText(object, 2);
  }
  // Who ran it, where and for which order, as the run was started with.
  TUpdateOutcome named = written;
  named.Identity = {"line-3", "Anna", "PO-7"};
  const ordered_json identified = UpdateReport(named);
  EXPECT_EQ(identified["station"], "line-3");
  EXPECT_EQ(identified["operator"], "Anna");
  EXPECT_EQ(identified["order"], "PO-7");
}

// A port name the file system gave as bytes that are not UTF-8 (Linux allows any): the report is
// written all the same, naming the port with U+FFFD where the bytes were; the writer replaces
// such bytes in anything it is given.
TEST(Report, PortNameThatIsNotUtf8StillGivesAReport) {
  TTestOutcome o = TestOf(TTestVerdict::Failed, "Unable to open com port (Error: 2)");
  o.Port = "/dev/tty\xff\xfe";
  const std::string replaced = "/dev/tty\xEF\xBF\xBD\xEF\xBF\xBD";
  const std::string text = JsonText(TestReport(o), 2);
  const ordered_json back = ordered_json::parse(text);
  EXPECT_EQ(back["port"], replaced);
  EXPECT_EQ(back["verdict"], "failed");

  const ordered_json raw = {{"port", o.Port}};
  EXPECT_EQ(JsonText(raw), "{\"port\":\"" + replaced + "\"}");
}

// Lanes: one report of run objects, an update+test lane giving two; the station's line per run.
TEST(Report, LanesReportAndStationLinesHoldRunObjects) {
  station::TLaneResult both;
  both.Port = "/dev/ttyACM0";
  both.Job = TJob::UpdateTest;
  both.Update = UpdateOf(TUpdateVerdict::Written);
  both.Test = TestOf(TTestVerdict::Passed);
  station::TLaneResult bad;
  bad.Port = "/dev/tty\xff";
  bad.Job = TJob::Test;
  bad.Test = TestOf(TTestVerdict::Failed, "Unable to open com port (Error: 2)");
  bad.Test->Port = bad.Port;
  for (station::TLaneResult* lane : {&both, &bad})
    lane->Record = station::MakeJobRecord(lane->Update, lane->Test, {}, {});

  const ordered_json report = LanesReport({both, bad}, 2);
  EXPECT_EQ(report["schemaVersion"], 3);
  EXPECT_EQ(report["exitStatus"], 2);
  ASSERT_EQ(report["lanes"].size(), 3u);
  EXPECT_EQ(report["lanes"][0], UpdateReport(*both.Update));
  EXPECT_EQ(report["lanes"][1], TestReport(*both.Test));
  EXPECT_EQ(report["lanes"][2]["port"], "/dev/tty\xEF\xBF\xBD");

  std::istringstream lines(StationLines(both));
  std::vector<ordered_json> runs;
  for (std::string line; std::getline(lines, line);)
    runs.push_back(ordered_json::parse(line));
  EXPECT_EQ(runs, LaneRuns(both));
  EXPECT_EQ(StationLines(bad), JsonText(TestReport(*bad.Test)) + "\n");
}
