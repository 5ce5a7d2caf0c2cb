// What the console shows of lanes: one lane reads as a single run, several carry their ports, and
// no device text reaches the terminal with its control bytes.

#include <gtest/gtest.h>

#include <sstream>

#include "Console.h"

namespace kiv::cli {
namespace {

using station::TLaneEvent;
using station::TLaneResult;
using K = TRunEvent::TKind;

// Wraps a run event as a lane hands it to the console: kind Run, with the port that the console
// prints in brackets when several lanes share it.
TLaneEvent Told(const std::string& port, TRunEvent e) {
  TLaneEvent l;
  l.Port = port;
  l.Kind = TLaneEvent::Run;
  l.Event = std::move(e);
  return l;
}

// A test run that identified its programmer and failed MISO, told as its lane tells it.
void FailedMiso(TConsole& c, const std::string& port, const std::string& serial) {
  c(Told(port, {.Kind = K::Status, .Text = "Connecting..."}));
  // Version 23 comes out as v2.3 on the console, so the number holds major and minor as tens and
  // units.
  c(Told(port, {.Kind = K::Identified, .Text = serial, .Version = 23}));
  c(Told(port,
         {.Kind = K::PinJudged, .Text = "VCC: 3.3V", .Pin = 2, .Result = TPinResult::Passed}));
  c(Told(
      port,
      {.Kind = K::PinJudged, .Text = "MISO: 0.0V/0.0V", .Pin = 9, .Result = TPinResult::Failed}));
  c(Told(port, {.Kind = K::Status, .Text = "Errors found * Fehler gefunden"}));
  // An empty status adds no line: the single-lane test expects "Errors found" to be followed
  // directly by ERROR.
  c(Told(port, {.Kind = K::Status, .Text = ""}));
}

// The result of a test that lost its port. No programmer is filled in, so the closing table shows
// --- for the serial, and 1234 ms is shown there as 1.2 s.
TLaneResult Unplugged(const std::string& port) {
  TLaneResult r;
  r.Port = port;
  r.Job = TJob::Test;
  auto& t = r.Test.emplace();
  t.Verdict = TTestVerdict::Failed;
  t.FailureText = "ReadFile function failed (Error: 5)";
  t.FailureKind = TFailureKind::Port;
  t.FailureCause = port + ": disappeared (unplugged?)";
  r.DurationMs = 1234;
  // The record is built from r.Update and r.Test, so the failure fields have to be filled in
  // before this call.
  r.Record = station::MakeJobRecord(r.Update, r.Test, {}, {});
  return r;
}

TEST(Console, OneLaneReadsAsASingleRun) {
  std::ostringstream out, err;
  TConsole c(out, err, false, false);
  FailedMiso(c, "/dev/ttyUSB0", "KP-1");
  // The text "x" is expected in neither stream: the wording of the failure comes from the result
  // passed in afterwards.
  c(Told("/dev/ttyUSB0", {.Kind = K::Failure, .Text = "x"}));
  c.JobEnded(Unplugged("/dev/ttyUSB0"));
  EXPECT_TRUE(c.Finish({Unplugged("/dev/ttyUSB0")}, 2));
  EXPECT_EQ(out.str(),
            "Connecting...\n"
            "programmer v2.3, serial KP-1\n"
            "pin 2 VCC: passed (VCC: 3.3V)\n"
            "pin 9 MISO: FAILED (MISO: 0.0V/0.0V)\n"
            "Errors found * Fehler gefunden\n"
            "ERROR\n");
  // A single run splits its ending: the word ERROR goes to standard output, the reason and its
  // cause to standard error under the program's name.
  EXPECT_EQ(err.str(),
            "kivprog: ReadFile function failed (Error: 5)\n"
            "kivprog: /dev/ttyUSB0: disappeared (unplugged?)\n");
}

TEST(Console, SeveralLanesNameTheirPortsAndEndWithATable) {
  std::ostringstream out, err;
  TConsole c(out, err, true, true);
  TLaneEvent started;
  started.Port = "a";
  started.Kind = TLaneEvent::Started;
  started.Text = "test";
  c(started);
  c(Told("a", {.Kind = K::Status, .Text = "Connecting..."}));
  c(Told("a", {.Kind = K::Failure, .Text = "x"}));
  // This bare ERROR gets no line of its own. The one ERROR line expected below carries the failure
  // text of the result.
  c(Told("a", {.Kind = K::Status, .Text = "ERROR"}));
  c.JobEnded(Unplugged("a"));
  EXPECT_TRUE(c.Finish({Unplugged("a")}, 2));
  EXPECT_EQ(out.str(),
            "[a] test\n"
            "[a] Connecting...\n"
            "[a] ERROR: ReadFile function failed (Error: 5)\n"
            "[a] a: disappeared (unplugged?)\n"
            "\n"
            "port  serial  verdict  duration\n"
            "a     ---     ERROR    1.2 s\n");
  // With several lanes the failures go to standard output too, each under its port, which leaves
  // standard error empty.
  EXPECT_EQ(err.str(), "");
}

// A serial that would set the terminal's title, clear the screen and print a fake OK line.
TEST(Console, DeviceTextsAreShownWithTheirControlBytesEscaped) {
  const std::string serial = "X\x1b]0;pwn\x07\x1b[2J\nOK";
  for (bool several : {false, true}) {
    std::ostringstream out, err;
    TConsole c(out, err, several, false);
    FailedMiso(c, "p", serial);
    TLaneResult r;
    r.Port = "p";
    r.Test.emplace().Programmer = TProgrammerId{23, serial, 0x4580};
    r.Record = station::MakeJobRecord(r.Update, r.Test, {}, {});
    c.JobEnded(r);
    c.Finish({r}, 0);
    const std::string shown = out.str();
    EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
    EXPECT_EQ(shown.find('\x07'), std::string::npos) << shown;
    // The line feed is escaped as \x0a like the other control bytes, so the OK that follows it
    // stays on the serial's line.
    EXPECT_NE(shown.find("serial X\\x1b]0;pwn\\x07\\x1b[2J\\x0aOK"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("\nOK\n"), std::string::npos) << shown;
  }
}

}  // namespace
}  // namespace kiv::cli
