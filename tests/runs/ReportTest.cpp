#include <gtest/gtest.h>

#include <variant>

#include "ProgramVersion.h"
#include "Report.h"

using namespace kiv;
using nlohmann::ordered_json;
using namespace std::chrono;

namespace {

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

}  // namespace

// Every verdict and a few kinds of failure: the exit status and the report's verdict keys.
TEST(Report, ExitStatusAndVerdictKeysFollowTheVerdict) {
  struct Case {
    std::variant<TTestOutcome, TUpdateOutcome> Outcome;
    int Exit;
    std::string Verdict, Status;
    ordered_json Error;
  };
  const Case cases[] = {
      {TestOf(TTestVerdict::Passed), 0, "passed", "OK", nullptr},
      {TestOf(TTestVerdict::ErrorsFound), 1, "errors-found", "Errors found * Fehler gefunden",
       nullptr},
      {TestOf(TTestVerdict::Failed,
              "Can't connect to Programmer\r\nVerbindung zum Programmer nicht m\xC3\xB6glich\r\nNO "
              "ANSWER"),
       2, "failed", "ERROR",
       "Can't connect to Programmer\nVerbindung zum Programmer nicht m\xC3\xB6glich\nNO ANSWER"},
      {TestOf(TTestVerdict::Failed, "Wrong programmer type\r\nFalscher Programmer"), 2, "failed",
       "ERROR", "Wrong programmer type\nFalscher Programmer"},
      {TestOf(TTestVerdict::Failed, "Unable to open com port (Error: 2)"), 2, "failed", "ERROR",
       "Unable to open com port (Error: 2)"},
      {TestOf(TTestVerdict::Interrupted, "Interrupted"), 130, "interrupted", "", "Interrupted"},
      {UpdateOf(TUpdateVerdict::Written), 0, "written", "OK", nullptr},
      {UpdateOf(TUpdateVerdict::UpToDate), 0, "up-to-date", "", nullptr},
      {UpdateOf(TUpdateVerdict::Failed, "KIV-PROG not found"), 2, "failed", "ERROR",
       "KIV-PROG not found"},
      {UpdateOf(TUpdateVerdict::Failed, "Error writing Flash\r\nNO ANSWER"), 2, "failed", "ERROR",
       "Error writing Flash\nNO ANSWER"},
      {UpdateOf(TUpdateVerdict::Interrupted, "Interrupted"), 130, "interrupted", "", "Interrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Verdict + " " + c.Error.dump());
    std::visit(
        [&](const auto& outcome) {
          ordered_json r;
          if constexpr (std::is_same_v<std::decay_t<decltype(outcome)>, TTestOutcome>) {
            r = TestReport(outcome);
          } else {
            r = UpdateReport(outcome);
            const bool written = c.Verdict == "written";
            EXPECT_EQ(r["written"], written);
            EXPECT_EQ(r["upToDate"], c.Verdict == "up-to-date");
            EXPECT_EQ(r["programmer"]["versionBefore"], "v4.6");
            EXPECT_EQ(r["programmer"]["versionAfter"], written ? ordered_json("v4.7") : nullptr);
          }
          EXPECT_EQ(ExitStatus(outcome), c.Exit);
          EXPECT_EQ(r["verdict"], c.Verdict);
          EXPECT_EQ(r["status"], c.Status);
          EXPECT_EQ(r["error"], c.Error);
          EXPECT_EQ(r["programVersion"], ProgramVersion);
        },
        c.Outcome);
  }
}

TEST(Report, TestReportCarriesReadingsWithTheirWindowsAndPinResults) {
  TTestOutcome o = TestOf(TTestVerdict::ErrorsFound);
  o.Port = "/dev/ttyUSB0";
  o.StartedAt = sys_days(year(2026) / 12 / 16) + 7h + 41min + 3s + 123ms;
  o.DurationMs = 7036;
  o.PowerIndex = 1;
  o.Voltage = 500;
  o.Tolerance = 50;
  o.Programmer = TProgrammerId{23, "KP-000123", 0x4580};
  o.Pins[0] = {1, "MOSI", "MOSI: 0.0V/5.0V", TPinResult::Failed};
  o.Pins[1] = {2, "VCC", "VCC: 5.0V", TPinResult::Passed};
  o.Pins[6] = {9, "MISO", "MISO: no test", TPinResult::NoTest};
  o.Readings = {{0xA3, 0, 0x0000, 498, 2, TLimits{450, 550}, true},
                {0xA3, 1, 0xC810, 0, 1, TLimits{450, 550}, false},
                {0xA5, -1, 0x3000, 1265, 4, TLimits{1200, 1330}, true},
                {0xA3, 7, 0x0000, 3, 0, std::nullopt, std::nullopt}};
  o.Leds = {{0xFFFF, 0xFFFF}, {0x5555, 0x0000}};
  const ordered_json r = TestReport(o);

  EXPECT_EQ(r["port"], "/dev/ttyUSB0");
  EXPECT_EQ(r["startedAt"], "2026-12-16T07:41:03.123Z");
  EXPECT_EQ(r["durationMs"], 7036);
  EXPECT_EQ(
      r["supply"],
      ordered_json({{"item", 1}, {"text", "5 V (USB)"}, {"voltage", 500}, {"tolerance", 50}}));
  EXPECT_EQ(r["programmer"],
            ordered_json({{"version", "v2.3"}, {"serial", "KP-000123"}, {"sysCode", 0x4580}}));
  ASSERT_EQ(r["pins"].size(), 8u);
  EXPECT_EQ(r["pins"][0], ordered_json({{"pin", 1},
                                        {"line", "MOSI"},
                                        {"label", "MOSI: 0.0V/5.0V"},
                                        {"result", "failed"},
                                        {"passed", false}}));
  EXPECT_EQ(r["pins"][1]["passed"], true);
  EXPECT_EQ(r["pins"][6]["result"], "no-test");
  EXPECT_EQ(r["pins"][6]["passed"], nullptr);
  ASSERT_EQ(r["readings"].size(), 4u);
  EXPECT_EQ(r["readings"][1], ordered_json({{"command", "A3"},
                                            {"channel", 1},
                                            {"pin", 1},
                                            {"driveWord", "0xC810"},
                                            {"centivolts", 0},
                                            {"low", 450},
                                            {"high", 550},
                                            {"passed", false}}));
  EXPECT_EQ(r["readings"][2]["command"], "A5");
  EXPECT_EQ(r["readings"][2]["channel"], nullptr);
  EXPECT_EQ(r["readings"][2]["low"], 1200);
  const ordered_json& closing = r["readings"][3];
  EXPECT_EQ(closing["pin"], nullptr);
  EXPECT_EQ(closing["low"], nullptr);
  EXPECT_EQ(closing["high"], nullptr);
  EXPECT_EQ(closing["passed"], nullptr);
  EXPECT_EQ(r["leds"], ordered_json::array({"0x5555", "0x0000"}));

  // Not identified: the footer's dashes, no system code; no LED word sent.
  const ordered_json silent = TestReport(TestOf(TTestVerdict::Failed, "NO ANSWER"));
  EXPECT_EQ(silent["programmer"],
            ordered_json({{"version", "---"}, {"serial", "---"}, {"sysCode", nullptr}}));
  EXPECT_EQ(silent["leds"], nullptr);
  EXPECT_TRUE(silent["readings"].empty());
}

TEST(Report, UpdateReportCarriesImageAndBlocks) {
  TUpdateOutcome o = UpdateOf(TUpdateVerdict::Failed, "Error writing Flash\r\nNO ANSWER");
  o.Serial = "KP-000123";
  o.VersionAfter = 47;  // never reported unless written
  o.CarriedVersion = 47;
  o.CarriedInfo = "KIV-PROG";
  o.CarriedEndOffset = 27112;
  o.BlocksTotal = 74;
  o.BlocksWritten = 30;
  o.Forced = true;
  const ordered_json r = UpdateReport(o);
  EXPECT_EQ(r["programmer"],
            ordered_json(
                {{"serial", "KP-000123"}, {"versionBefore", "v4.6"}, {"versionAfter", nullptr}}));
  EXPECT_EQ(r["carried"],
            ordered_json({{"version", "v4.7"}, {"info", "KIV-PROG"}, {"endOffset", 27112}}));
  EXPECT_EQ(r["blocks"], 30);
  EXPECT_EQ(r["blocksTotal"], 74);
  EXPECT_EQ(r["forced"], true);

  TUpdateOutcome gone = UpdateOf(TUpdateVerdict::Failed, "KIV-PROG not found");
  gone.VersionBefore.reset();
  const ordered_json g = UpdateReport(gone);
  EXPECT_EQ(g["programmer"]["serial"], "---");
  EXPECT_EQ(g["programmer"]["versionBefore"], nullptr);
}

TEST(Report, TimesAreUtcWithMilliseconds) {
  const std::pair<system_clock::time_point, const char*> cases[] = {
      {sys_days(year(1970) / 1 / 1), "1970-01-01T00:00:00.000Z"},
      {sys_days(year(2028) / 2 / 29) + 23h + 59min + 59s + 999ms, "2028-02-29T23:59:59.999Z"},
      // Below a millisecond is cut, never rounded up into the next second.
      {sys_days(year(2026) / 12 / 31) + 23h + 59min + 59s + 999999us, "2026-12-31T23:59:59.999Z"},
  };
  for (const auto& [t, text] : cases)
    EXPECT_EQ(IsoUtc(t), text);
}
