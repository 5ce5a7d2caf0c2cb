/*
 * Runs whole workbench tests against the simulated programmer and compares what reached the
 * device, what the operator saw and what the run returned. A test builds a fixture from fault
 * switches and a supply choice, starts the run, then reads the device's histories, the recording
 * view and the returned outcome. The clock is virtual, so waits can be compared exactly. A fixture
 * keeps its state between runs, so starting a second run on it also checks what the first one left
 * behind. Callbacks for pumping and stopping are set before the run, because they fire from inside
 * it.
 */
#include <gtest/gtest.h>

#include "RunFixture.h"

using namespace kiv;
using kiv::test::TRunFixture;
using Words = std::vector<std::uint16_t>;
using Pairs = std::vector<std::array<std::uint16_t, 2>>;

namespace {

// The history is compared whole, so the order counts too. The low bits pick the line and path, and
// 0x4000 picks the level: 0x8020 is read against the low window, 0xC020 against the high one. A
// following word without 0x8000, such as 0x4020, has no reading of its own. RESET is the other way
// round: 0xC040 is its low step and 0x8040 its high one. The closing 0x0000 releases the pins.
const Words PassingDriveWords{0x8020, 0xC020, 0x4020, 0x8100, 0xC100, 0x4100,  // MISO
                              0x8808, 0xC808, 0x4008, 0x8880, 0xC880, 0x4080,  // SCK
                              0xC040, 0x8040,          // RESET, inverted, not released
                              0x8804, 0xC804, 0x4004,  // OSC
                              0x8810, 0xC810, 0x4010, 0x8A00, 0xCA00, 0x0200,  // MOSI
                              0x8002, 0xC002, 0x4002, 0x8401, 0xC401, 0x4001,  // UPDI
                              0x2000, 0x3000,                                  // high-voltage pump
                              0x0000};

// Label texts by pin number, as shown while a pin has no fault; 6 and 8 have no entry. Pin 3 reads
// "OSZ" here but "OSC" once a failure puts readings on the label, so the two spellings must not be
// merged.
const std::map<int, std::string> PinNames{{1, "MOSI"},  {2, "VCC"}, {3, "OSZ"},  {4, "UPDI"},
                                          {5, "RESET"}, {7, "SCK"}, {9, "MISO"}, {10, "GND"}};

}  // namespace

// Both supply choices must give the same drive words, lights and waits. The device's supply has to
// match the choice, hence "supply=5" together with index 1; a mismatch fails the supply window.
TEST(TestRun, PassingRunSendsThePlanAndEndsWithOkAndA115200Reopening) {
  for (int power : {0, 1}) {
    TRunFixture f(power == 1 ? "supply=5" : "", power);
    f.RunTest();

    EXPECT_EQ(f.Device.Test.DriveHistory, PassingDriveWords);
    const std::array<std::uint16_t, 2> on{0xFFFF, 0xFFFF}, off{0, 0};
    // Seventeen light commands: eight on-and-off pairs, then the pattern that marks a pass. A
    // fault placed on "A1#17" hits that last one.
    EXPECT_EQ(f.Device.Test.LedHistory, (Pairs{on,
                                               off,
                                               on,
                                               off,
                                               on,
                                               off,
                                               on,
                                               off,
                                               on,
                                               off,
                                               on,
                                               off,
                                               on,
                                               off,
                                               on,
                                               off,
                                               {0x0000, 0xFFFF}}));
    // Each line waits 200 once per reading, and those before UPDI add one pause: MISO has four
    // readings and so five waits, RESET two readings and three waits. The whole list adds up to
    // 7060, so a dropped, added or moved wait shows up here.
    EXPECT_EQ(f.Clock.Sleeps, (std::vector<int>{500, 100, 20,  100,  // connecting, ConTest, settle
                                                200, 200,            // VCC, pause
                                                200, 200, 200, 200, 200,  // MISO, pause
                                                200, 200, 200, 200, 200,  // SCK, pause
                                                200, 200, 200,            // RESET, pause
                                                200, 200, 200,            // OSC, pause
                                                200, 200, 200, 200, 200,  // MOSI, pause
                                                200, 200, 200, 200,       // UPDI
                                                100, 100,                 // high-voltage pump
                                                200, 200, 300,            // closing, channel 7
                                                20,  20}));               // 115200 break pulse
    EXPECT_EQ(f.Openings(), (std::vector<std::uint32_t>{1197440, 115200}));
    EXPECT_FALSE(f.Line.IsOpen());
    // The leading empty text comes from the display reset that precedes connecting.
    EXPECT_EQ(f.View.StatusHistory,
              (std::vector<std::string>{"", "Connecting...", "Testing...", "OK"}));
    EXPECT_TRUE(f.View.Messages.empty());
    EXPECT_TRUE(f.View.AllEnabled());
    for (auto [pin, name] : PinNames) {
      EXPECT_EQ(f.View.Icons[pin], 2) << pin;
      // VCC is left out because its label carries the measured voltage even on a pass; it is
      // checked separately below for both supplies.
      if (pin != 2) {
        EXPECT_EQ(f.View.Labels[pin], name);
      }
    }
    EXPECT_EQ(f.View.Labels[2], power ? "VCC: 5.0V" : "VCC: 3.3V");
    // The version number 23 is shown as tenths, giving 2.3.
    EXPECT_EQ(f.View.Version, "v2.3");
    EXPECT_EQ(f.View.Serial, "KP-000123");
    // The identification answer, then the high-voltage reading.
    EXPECT_EQ(f.View.Debug,
              (std::vector<std::string>{
                  "Anzahl: 20",
                  "0000:  17 00 80 45 4B 50 2D 30 30 30 31 32 33 00 00 00  ...EKP-000123...",
                  "0010:  00 00 00 00 .. .. .. .. .. .. .. .. .. .. .. ..  ....", "1265"}));
  }
}

// The window is put into its starting state and pumped once before the controls are disabled.
// Events handled in that first pump still find butStart enabled, so disabling the button alone
// cannot keep out a second start.
TEST(TestRun, ControlsAreDisabledInOrderAndTheDisplayResetFirst) {
  TRunFixture f;
  f.RunTest();
  const auto& log = f.View.Log;
  // Eight labels, eight icons, four enables, a status, a pump, four disables and the connecting
  // status make 27 entries. The log must hold at least that many, or the iterator runs past its
  // end.
  const std::vector<std::string> start(log.begin(), log.begin() + 27);
  EXPECT_EQ(start, (std::vector<std::string>{"label 9 MISO",
                                             "label 7 SCK",
                                             "label 5 RESET",
                                             "label 3 OSZ",
                                             "label 1 MOSI",
                                             "label 10 GND",
                                             "label 4 UPDI",
                                             "label 2 VCC",
                                             "icon 9 0",
                                             "icon 7 0",
                                             "icon 5 0",
                                             "icon 3 0",
                                             "icon 1 0",
                                             "icon 10 0",
                                             "icon 4 0",
                                             "icon 2 0",
                                             "enable cbPort",
                                             "enable cbPower",
                                             "enable butStart",
                                             "enable ButExit",
                                             "status ",
                                             "pump",
                                             "disable butStart",
                                             "disable cbPort",
                                             "disable cbPower",
                                             "disable ButExit",
                                             "status Connecting..."}));
  // The final status comes before the controls return, so a run can be started again only once its
  // result is on screen. Enabling begins with cbPort, whereas disabling begins with butStart.
  const std::vector<std::string> end(log.end() - 5, log.end());
  EXPECT_EQ(end, (std::vector<std::string>{"status OK", "enable cbPort", "enable cbPower",
                                           "enable butStart", "enable ButExit"}));
}

// What each kind of line fault shows, pin by pin, for "3,3 V" unless the case says "supply=5".
TEST(TestRun, LineFaultsShowTheirReadingsAndCrosses) {
  // A case lists only what differs from a passing run. A pin missing from the maps is expected to
  // show its plain name and icon 2.
  struct Case {
    const char* Switches;
    int Power;
    std::map<int, std::string> Labels;  // labels that change
    std::map<int, int> Icons;           // icons that are not the check mark
  };
  // Windows are judged in centivolts while labels are rounded to tenths, so a failing value can
  // look good on screen: 1199 shows as 12.0V yet lies below 1200. A value without ":low" or
  // ":high" holds for both levels. That is why MISO fails at 335: it fits the high window of 310
  // to 350 but not the low one of 0 to 20.
  const Case cases[] = {
      {"low=SCK", 0, {{7, "SCK: 0.0V/0.0V"}}, {{7, 3}}},
      {"high=OSC", 0, {{3, "OSC: 3.3V/3.3V"}}, {{3, 3}}},
      {"low=RESET", 0, {{5, "RESET: 0.0V/0.0V"}}, {{5, 3}}},
      {"value=MOSI:2:250", 0, {{1, "MOSI: 2.5V/2.5V"}}, {{1, 3}}},
      // Only SCK's first path fails: the text shows the second path's good readings.
      {"value=SCK:1:250", 0, {{7, "SCK: 0.0V/3.3V"}}, {{7, 3}}},
      {"value=MISO:0:335", 0, {{9, "MISO: 3.4V/3.4V"}}, {{9, 3}}},
      // The supply fails: VCC shows its reading, GND still passes, MISO cannot be tested.
      {"vcc=412,supply=5", 1, {{2, "VCC: 4.1V"}, {9, "MISO: no test"}}, {{2, 3}, {9, 3}}},
      // A UPDI failure skips the high-voltage stage.
      {"low=UPDI", 0, {{4, "UPDI: 0.0V/0.0V"}}, {{4, 3}}},
      {"hv=1331", 0, {{4, "UPDI-HV: 13.3V"}}, {{4, 3}}},
      {"hv=1199", 0, {{4, "UPDI-HV: 12.0V"}}, {{4, 3}}},
      // The programmer's switch on 5 V while the technician chose 3,3 V.
      {"supply=5",
       0,
       {{2, "VCC: 5.0V"},
        {7, "SCK: 0.0V/5.0V"},
        {5, "RESET: 0.0V/5.0V"},
        {3, "OSC: 0.0V/5.0V"},
        {1, "MOSI: 0.0V/5.0V"},
        {4, "UPDI: 0.0V/5.0V"},
        {9, "MISO: no test"}},
       {{2, 3}, {7, 3}, {5, 3}, {3, 3}, {1, 3}, {4, 3}, {9, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Switches);
    TRunFixture f(c.Switches, c.Power);
    f.RunTest();
    for (auto [pin, name] : PinNames) {
      auto l = c.Labels.find(pin);
      if (l != c.Labels.end()) {
        EXPECT_EQ(f.View.Labels[pin], l->second) << pin;
      } else if (pin != 2) {
        // A VCC label that the case does not list goes unchecked here, since it shows a reading
        // and not the plain name.
        EXPECT_EQ(f.View.Labels[pin], name) << pin;
      }
      auto i = c.Icons.find(pin);
      EXPECT_EQ(f.View.Icons[pin], i != c.Icons.end() ? i->second : 2) << pin;
    }
    EXPECT_EQ(f.View.Status, "Errors found * Fehler gefunden");
    // The lights tell the two results apart: this pair for errors, {0x0000, 0xFFFF} for a pass.
    EXPECT_EQ(f.Device.Test.LedHistory.back(), (std::array<std::uint16_t, 2>{0x5555, 0x0000}));
    EXPECT_EQ(f.Openings(), (std::vector<std::uint32_t>{1197440}));  // no reopening
    EXPECT_EQ(f.Device.Test.DriveHistory.back(), 0x0000);            // pins released
    EXPECT_FALSE(f.Line.IsOpen());
    EXPECT_TRUE(f.View.AllEnabled());
  }
}

TEST(TestRun, UpdiFailureSendsNoHighVoltageStep) {
  TRunFixture f("low=UPDI");
  f.RunTest();
  // The pump's drive words and its reading are checked separately, because they are recorded in
  // different places: 0x2000 and 0x3000 in the drive history, the 0xA5 reading among the commands.
  for (std::uint16_t w : f.Device.Test.DriveHistory)
    EXPECT_TRUE(w != 0x2000 && w != 0x3000);
  for (std::uint8_t c : f.Commands())
    EXPECT_NE(c, 0xA5);
}

// Readings at the bounds of each window: which pass and which fail. The run judges by the
// built-in limits table here, which must keep the windows the workbench has always had.
TEST(TestRun, WindowBounds) {
  struct Case {
    const char* Switches;
    int Power;
    bool Passes;
  };
  // Both ends of a window belong to it: 310 and 350 pass, 309 and 351 fail. RESET's high window
  // starts 20 lower than the supply's, at 290 instead of 310 and at 430 instead of 450. With 5 V
  // chosen, UPDI's first path passes only up to 380 while its second reaches 550. MISO's lower
  // bound of 280 is 330 less the 5 V tolerance of 50.
  const Case cases[] = {
      {"vcc=310", 0, true},
      {"vcc=350", 0, true},
      {"vcc=309", 0, false},
      {"vcc=351", 0, false},
      {"vcc=450,supply=5", 1, true},
      {"vcc=550,supply=5", 1, true},
      {"vcc=449,supply=5", 1, false},
      {"vcc=551,supply=5", 1, false},
      {"value=SCK:2:20:low", 0, true},
      {"value=SCK:2:21:low", 0, false},
      {"supply=5,value=OSC:1:50:low", 1, true},
      {"supply=5,value=OSC:1:51:low", 1, false},
      {"value=RESET:1:290:high", 0, true},
      {"value=RESET:1:289:high", 0, false},
      {"value=RESET:1:350:high", 0, true},
      {"value=RESET:1:351:high", 0, false},
      {"supply=5,value=RESET:1:430:high", 1, true},
      {"supply=5,value=RESET:1:429:high", 1, false},
      {"supply=5,value=MOSI:1:450:high", 1, true},
      {"supply=5,value=MOSI:1:449:high", 1, false},
      {"supply=5,value=UPDI:1:380:high", 1, true},
      {"supply=5,value=UPDI:1:381:high", 1, false},
      {"supply=5,value=UPDI:2:550:high", 1, true},
      {"supply=5,value=UPDI:2:551:high", 1, false},
      {"hv=1200", 0, true},
      {"hv=1330", 0, true},
      // MISO's high window stays at 3.3 V even with 5 V chosen.
      {"supply=5,value=MISO:0:280:high", 1, true},
      {"supply=5,value=MISO:0:279:high", 1, false},
  };
  for (const Case& c : cases) {
    TRunFixture f(c.Switches, c.Power);
    f.RunTest();
    // One reading outside its window is enough to turn the whole status, so each case moves a
    // single value and leaves the others passing.
    EXPECT_EQ(f.View.Status, c.Passes ? "OK" : "Errors found * Fehler gefunden") << c.Switches;
  }
}

TEST(TestRun, IdentificationTexts) {
  struct Case {
    const char* Switches;
    std::string Version, Serial;
  };
  // The version is split at its last digit: 7 becomes 0.7 and 255 becomes 25.5. The serial is cut
  // after 16 characters, so the 19 letters sent end at P. An empty serial is accepted and does not
  // fail the run.
  const Case cases[] = {
      {"version=0", "v0.0", "KP-000123"},
      {"version=7", "v0.7", "KP-000123"},
      {"version=255", "v25.5", "KP-000123"},
      {"serial=", "v2.3", ""},
      {"serial=ABCDEFGHIJKLMNOPQRS", "v2.3", "ABCDEFGHIJKLMNOP"},
      {"identlen=30", "v2.3", "KP-000123"},  // a longer answer: the first 20 bytes count
  };
  for (const Case& c : cases) {
    TRunFixture f(c.Switches);
    f.RunTest();
    EXPECT_EQ(f.View.Version, c.Version) << c.Switches;
    EXPECT_EQ(f.View.Serial, c.Serial) << c.Switches;
    EXPECT_EQ(f.View.Status, "OK") << c.Switches;
  }
}

TEST(TestRun, FailuresShowTheirTextThenErrorThenEmptyStatus) {
  struct Case {
    const char* Switches;
    std::string Text;
  };
  // The part after "@" names the command to disturb, and "#" says which occurrence: "A1#3" is the
  // third A1. A status without a text of its own is shown as two hex digits, so 200 gives "C8". A
  // failing A1 puts its own sentence before the reason, while a failing A3 shows the reason alone.
  const Case cases[] = {
      {"silence@A0",
       "Can't connect to Programmer\r\nVerbindung zum Programmer nicht m\xC3\xB6glich\r\nNO "
       "ANSWER"},
      {"syscode=0x8045", "Wrong programmer type\r\nFalscher Programmer"},
      {"identlen=3", "Wrong programmer type\r\nFalscher Programmer"},  // code stays 0 at first
      {"status:195@A1#3", "Can't set Leds\r\nCRYPT ERROR"},
      {"status:200@A2#4", "C8"},
      {"stop:3@A3#2", "RECEIVE DATA CORRUPTED"},
      {"seq@A4#9", "WRONG SEQUENCE"},
      {"xsum@A5", "WRONG CHECKSUM"},
      {"late:250@A3", "NO ANSWER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Switches);
    TRunFixture f(c.Switches);
    f.RunTest();
    // An assertion that ends the test is needed here, because the next line reads the first
    // message and would go out of bounds on an empty list.
    ASSERT_EQ(f.View.Messages.size(), 1u);
    const auto& m = f.View.Messages[0];
    EXPECT_EQ(m.Text, c.Text);
    EXPECT_EQ(m.Type, mtError);
    EXPECT_EQ(m.Caption, "Error");
    EXPECT_EQ(m.Buttons, MsgBut(mbClose));
    EXPECT_TRUE(m.Beep);
    // The status reads "ERROR" only while the box is open. It is recorded at that moment, since
    // the run has cleared it by the time it returns.
    EXPECT_EQ(m.StatusWhileShown, "ERROR");
    EXPECT_EQ(f.View.Status, "");
    EXPECT_FALSE(f.Line.IsOpen());
    EXPECT_TRUE(f.View.AllEnabled());
  }
}

TEST(TestRun, TheIdentificationAnswerIsLoggedAlsoWhenItFails) {
  TRunFixture f("xsum@A0");
  f.RunTest();
  // One line gives the byte count, and the 20 bytes fill two rows of up to 16. With no answer the
  // count is 0 and no rows follow.
  ASSERT_EQ(f.View.Debug.size(), 3u);  // what InMsg holds after the failed exchange
  EXPECT_EQ(f.View.Debug[0], "Anzahl: 20");
  TRunFixture silent("silence@A0");
  silent.RunTest();
  EXPECT_EQ(silent.View.Debug, (std::vector<std::string>{"Anzahl: 0"}));
}

TEST(TestRun, WrongTypeKeepsTheFooterAndNoPinImageShows) {
  TRunFixture f("syscode=0x8045");  // the two bytes of 0x4580 swapped
  f.RunTest();
  EXPECT_EQ(f.View.Version, "---");
  EXPECT_EQ(f.View.Serial, "---");
  // Icon 0 is the reset state. The type is checked before the first pin is started, so not even
  // the magnifying glass has appeared.
  for (auto [pin, icon] : f.View.Icons)
    EXPECT_EQ(icon, 0) << pin;
  // Identification is the only exchange, so a device of the wrong type gets no light or drive
  // command.
  EXPECT_EQ(f.Commands(), (std::vector<std::uint8_t>{0xA0}));
}

TEST(TestRun, PortThatCannotBeOpenedShowsTheLinkText) {
  TRunFixture f;
  // Set before the run, so that opening itself fails and no exchange takes place. The link's own
  // text is shown without the "Can't connect" sentence that a silent programmer gets.
  f.Line.Unplugged = true;
  f.RunTest();
  ASSERT_EQ(f.View.Messages.size(), 1u);
  EXPECT_EQ(f.View.Messages[0].Text, "Unable to open com port (Error: 2)");
  EXPECT_TRUE(f.View.AllEnabled());
}

TEST(TestRun, FailureStopsAtOnceAndKeepsTheMagnifyingGlass) {
  TRunFixture f("silence@A3#4");  // the fourth reading: MISO's second path, low
  f.RunTest();
  // MISO was still being measured and keeps icon 1, while VCC had already been judged and keeps
  // its check mark.
  EXPECT_EQ(f.View.Icons[9], 1);
  EXPECT_EQ(f.View.Icons[2], 2);
  const auto cmds = f.Commands();
  // The failed reading is the last command sent. No release word follows it, so the drive history
  // ends with MISO's second path at its low level instead of 0x0000.
  EXPECT_EQ(cmds.back(), 0xA3);
  EXPECT_EQ(f.Device.Test.DriveHistory.back(), 0x8100);
}

TEST(TestRun, AnUnpluggedProgrammerEndsTheRunAndTheNextRunWorks) {
  TRunFixture f("unplug@A3#5");
  f.RunTest();
  ASSERT_EQ(f.View.Messages.size(), 1u);
  EXPECT_EQ(f.View.Messages[0].Text, "ReadFile function failed (Error: 5)");
  EXPECT_TRUE(f.View.AllEnabled());
  EXPECT_FALSE(f.Line.IsOpen());
  // The same fixture is used again on purpose. The second run passes only if the first closed the
  // line and gave up its busy state despite the read error.
  f.RunTest();
  EXPECT_EQ(f.View.Status, "OK");
}

TEST(TestRun, ASecondRunNeverStartsWhileOneIsUnderWay) {
  TRunFixture f;
  int nested = 0;
  f.View.OnPump = [&] {
    // The counter goes up on every pump but matches once, on the fourth. The nested call is
    // therefore made a single time, and could not repeat itself even if it were allowed to run.
    if (nested++ == 3) f.RunTest();  // a click that gets through while the run pumps
  };
  f.RunTest();
  // A nested run that got through would add openings of its own to this list.
  EXPECT_EQ(f.Openings(), (std::vector<std::uint32_t>{1197440, 115200}));
  EXPECT_FALSE(f.Bench.Busy());
}

namespace {

// A fixed start time lets the outcome's time stamp be compared exactly. It is separate from the
// virtual clock, which measures the duration.
const auto FixedStart = std::chrono::system_clock::time_point(std::chrono::hours(500'000));

// A pin's result as a letter, in the order of Pins(): y passed, n failed, x shown as "no test",
// - not checked.
std::string PinResults(const TTestOutcome& out) {
  std::string s;
  // The enumerator's number is the index into the four letters, so their order must follow
  // TPinResult: 0 is not checked, 1 passed, 2 failed, 3 no test. Reordering or extending the type
  // means changing this string as well.
  for (const TPinOutcome& p : out.Pins)
    s.push_back("-ynx"[static_cast<int>(p.Result)]);
  return s;
}

// Every judged pin shows the icon of its result, and the label the outcome keeps.
void ExpectShownAsJudged(const TTestOutcome& out, const test::TRecordingView& view) {
  for (const TPinOutcome& p : out.Pins) {
    // A pin without a result may still show the magnifying glass if the run broke off while
    // measuring it, so its icon cannot be derived from the outcome. Its label has to agree all the
    // same.
    if (p.Result != TPinResult::NotChecked) {
      EXPECT_EQ(JudgedIcon(p.Result), view.Icons.at(p.Pin)) << p.Pin;
    }
    EXPECT_EQ(p.Label, view.Labels.at(p.Pin)) << p.Pin;
  }
}

}  // namespace

TEST(TestRun, TheOutcomeHoldsEveryReadingWithItsWindow) {
  TRunFixture f;
  f.Bench.WallClock = [] { return FixedStart; };
  const TTestOutcome out = f.RunTest();

  EXPECT_EQ(out.Verdict, TTestVerdict::Passed);
  EXPECT_EQ(out.FailureText, "");
  EXPECT_EQ(out.Port, "SIM");
  EXPECT_EQ(out.StartedAt, FixedStart);
  // The fixture is new, so all the time on the virtual clock belongs to this run.
  EXPECT_EQ(out.DurationMs, f.Clock.Now);
  ASSERT_TRUE(out.Programmer);
  EXPECT_EQ(out.Programmer->Version, 23);
  EXPECT_EQ(out.Programmer->Serial, "KP-000123");
  EXPECT_EQ(out.Programmer->SysCode, 0x4580);
  EXPECT_EQ(out.Leds, f.Device.Test.LedHistory);

  // Supply, 20 line readings, high voltage, the closing reading.
  ASSERT_EQ(out.Readings.size(), 23u);
  struct Expected {
    std::size_t Index;
    int Pin, Channel;
    std::uint16_t DriveWord;
    TLimits Limits;
  };
  // Indexes follow the measuring order: 0 supply, 1 to 4 MISO, 5 to 8 SCK, 9 and 10 RESET, 11 and
  // 12 OSC, 13 to 16 MOSI, 17 to 20 UPDI. Index 20 is thus UPDI's second path at its high level,
  // driven by 0xC401.
  for (const Expected& e : std::vector<Expected>{{0, 2, 0, 0x0000, {310, 350}},
                                                 {1, 9, 5, 0x8020, {0, 20}},
                                                 {2, 9, 5, 0xC020, {310, 350}},
                                                 {10, 5, 3, 0x8040, {290, 350}},  // RESET, inverted
                                                 {20, 4, 6, 0xC401, {310, 350}}}) {
    const TReading& r = out.Readings[e.Index];
    EXPECT_EQ(r.Command, 0xA3) << e.Index;
    EXPECT_EQ(r.Pin, e.Pin) << e.Index;
    EXPECT_EQ(r.Channel, e.Channel) << e.Index;
    EXPECT_EQ(r.DriveWord, e.DriveWord) << e.Index;
    ASSERT_TRUE(r.Limits) << e.Index;
    EXPECT_EQ(r.Limits->Low, e.Limits.Low) << e.Index;
    EXPECT_EQ(r.Limits->High, e.Limits.High) << e.Index;
    EXPECT_EQ(r.Passed, true) << e.Index;
  }
  ASSERT_TRUE(out.HighVoltage);
  EXPECT_EQ(out.Readings[21].Command, 0xA5);
  // The high-voltage reading has its own command and no channel number, which -1 stands for. Its
  // 1265 is the value that also ends the debug log.
  EXPECT_EQ(out.HighVoltage->Channel, -1);
  EXPECT_EQ(out.HighVoltage->DriveWord, 0x3000);
  EXPECT_EQ(out.HighVoltage->Centivolts, 1265);
  EXPECT_EQ(out.HighVoltage->Limits->Low, 1200);
  EXPECT_EQ(out.HighVoltage->Limits->High, 1330);
  const TReading& closing = out.Readings.back();
  EXPECT_EQ(closing.Channel, 7);
  EXPECT_EQ(closing.Pin, 0);
  EXPECT_FALSE(closing.Limits);
  // Passed is optional, so this checks that it is empty, not that the reading failed. Without
  // limits there is nothing to judge.
  EXPECT_FALSE(closing.Passed);

  EXPECT_EQ(PinResults(out), "yyyyyyyy");
  ExpectShownAsJudged(out, f.View);
  EXPECT_EQ(out.Pin(3)->Line, "OSC");
  EXPECT_EQ(out.Pin(3)->Label, "OSZ");
}

// Each pin's result and the verdict as the outcome states them, for faults and failures.
TEST(TestRun, TheOutcomeJudgesEachPin) {
  struct Case {
    const char* Switches;
    int Power;
    TTestVerdict Verdict;
    const char* Pins;  // MOSI VCC OSC UPDI RESET SCK MISO GND
    std::size_t Readings;
    std::string FailureText;
    TFailureKind Kind;
  };
  // A complete run has 23 readings. Skipping high voltage leaves 22, and a failure on the fourth
  // measurement leaves 3, because the broken exchange adds none. A status error on the first A2
  // leaves all pins unchecked although the programmer was already identified.
  const Case cases[] = {
      {"low=SCK", 0, TTestVerdict::ErrorsFound, "yyyyynyy", 23, "", TFailureKind::None},
      // No supply: GND still passes, MISO cannot be tested.
      {"vcc=412,supply=5", 1, TTestVerdict::ErrorsFound, "ynyyyyxy", 23, "", TFailureKind::None},
      {"hv=1331", 0, TTestVerdict::ErrorsFound, "yyynyyyy", 23, "", TFailureKind::None},
      // No high voltage.
      {"low=UPDI", 0, TTestVerdict::ErrorsFound, "yyynyyyy", 22, "", TFailureKind::None},
      {"silence@A0", 0, TTestVerdict::Failed, "--------", 0,
       "Can't connect to Programmer\r\nVerbindung zum Programmer nicht m\xC3\xB6glich\r\nNO "
       "ANSWER",
       TFailureKind::NoAnswer},
      {"syscode=0x8045", 0, TTestVerdict::Failed, "--------", 0,
       "Wrong programmer type\r\nFalscher Programmer", TFailureKind::WrongType},
      // The fourth measurement fails: the supply (and with it GND) is judged, MISO never is.
      {"silence@A3#4", 0, TTestVerdict::Failed, "-y-----y", 3, "NO ANSWER", TFailureKind::NoAnswer},
      {"xsum@A3#2", 0, TTestVerdict::Failed, "-y-----y", 1, "WRONG CHECKSUM",
       TFailureKind::BadAnswer},
      // The run fails after its verdict was shown: the reopening at 115200 cannot be made.
      {"status:195@A1#17", 0, TTestVerdict::Failed, "yyyyyyyy", 23, "Can't set Leds\r\nCRYPT ERROR",
       TFailureKind::Crypt},
      {"status:7@A2#1", 0, TTestVerdict::Failed, "--------", 0, "07", TFailureKind::DeviceStatus},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Switches);
    TRunFixture f(c.Switches, c.Power);
    const TTestOutcome out = f.RunTest();
    EXPECT_EQ(out.Verdict, c.Verdict);
    EXPECT_EQ(PinResults(out), c.Pins);
    EXPECT_EQ(out.Readings.size(), c.Readings);
    EXPECT_EQ(out.FailureText, c.FailureText);
    EXPECT_EQ(out.FailureKind, c.Kind);
    if (!c.FailureText.empty()) {
      EXPECT_EQ(f.View.Messages.at(0).Text, c.FailureText);
    }
    // The outcome holds the programmer's data unless identification failed or the type was wrong.
    // The text is wrapped in a string because comparing two char pointers would compare addresses.
    EXPECT_EQ(out.Programmer.has_value(), c.Switches != std::string("silence@A0") &&
                                              c.Switches != std::string("syscode=0x8045"));
    ExpectShownAsJudged(out, f.View);
    for (const TReading& r : out.Readings) {
      // The closing reading has no limits and an empty Passed, so it must be skipped before Passed
      // is dereferenced.
      if (r.Limits) {
        EXPECT_EQ(*r.Passed, r.Limits->Contains(r.Centivolts));
      }
    }
  }
}

// A stop asked for at any point ends the run before the next exchange, quietly.
TEST(TestRun, AStopEndsTheRunBeforeTheNextExchange) {
  // Counts how often a passing run asks whether to stop. The second part uses that number to reach
  // the middle and the very last of these points.
  int points = 0;
  {
    TRunFixture f;
    // The comma counts the question and then answers false, so this run goes through to its end.
    f.Bench.StopRequested = [&] { return ++points, false; };
    EXPECT_EQ(f.RunTest().Verdict, TTestVerdict::Passed);
    EXPECT_EQ(f.View.StatusHistory.back(), "OK");
  }
  for (int at : {1, 2, 3, 9, points / 2, points}) {
    SCOPED_TRACE(at);
    TRunFixture f;
    int asked = 0;
    std::size_t sentBeforeStop = 0;
    f.Bench.StopRequested = [&] {
      // Answers false until question number "at", then notes how many commands the device has
      // received. An equal count after the run shows that nothing more was sent, not even to
      // release the pins.
      if (++asked < at) return false;
      sentBeforeStop = f.Commands().size();
      return true;
    };
    const TTestOutcome out = f.RunTest();
    // Once told to stop, the run must not ask again.
    EXPECT_EQ(asked, at);
    EXPECT_EQ(out.Verdict, TTestVerdict::Interrupted);
    // The reason is kept in the outcome only: no message box opens, and the status is cleared.
    EXPECT_EQ(out.FailureText, "Interrupted");
    EXPECT_EQ(out.FailureKind, TFailureKind::Interrupted);
    EXPECT_EQ(f.Commands().size(), sentBeforeStop);
    EXPECT_FALSE(f.Line.IsOpen());
    EXPECT_TRUE(f.View.Messages.empty());
    EXPECT_EQ(f.View.Status, "");
    EXPECT_TRUE(f.View.AllEnabled());
    EXPECT_FALSE(f.Bench.Busy());
  }
}

TEST(TestRun, ARunRefusedWhileOneIsUnderWayReturnsAnEmptyFailedOutcome) {
  TRunFixture f;
  std::optional<TTestOutcome> refused;
  f.View.OnPump = [&] {
    // The call is made on the first pump, before the controls are disabled, so the run must
    // already count as busy there. The refused call has to return without pumping: "refused" is
    // still empty at that point, and another pump would call again.
    if (!refused) refused = f.RunTest();
  };
  EXPECT_EQ(f.RunTest().Verdict, TTestVerdict::Passed);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Verdict, TTestVerdict::Failed);
  // An empty port sets a refused run apart from one that started, which reports "SIM".
  EXPECT_EQ(refused->Port, "");
  EXPECT_EQ(refused->FailureText, "");
  EXPECT_TRUE(refused->Readings.empty());
}

// Another limits table moves every window it holds, and the outcome names the table.
TEST(TestRun, AnotherLimitsTableMovesEveryWindow) {
  // Starts from a copy of the built-in table, so that what is not overwritten below keeps its
  // usual value.
  TLimitTable table = BuiltInLimits();
  table.Id = {"line 3", "2", std::string(64, 'c')};
  table.Supplies = {TSupplyLimits{300, 30, 40}, TSupplyLimits{480, 40, 60}};
  table.FixedLevel = 320;
  table.ResetMargin = 50;
  table.HighVoltage = {1000, 1300};
  struct Case {
    const char* Switches;
    int Power;
    bool Passes;
  };
  // The bounds follow from the table. The lower supply runs from 300 - 30 = 270 to 330, the higher
  // one starts at 480 - 40 = 440, and low levels may reach 40 and 60. RESET's high window starts
  // at 270 - 50 = 220.
  const Case cases[] = {
      {"vcc=270", 0, true},
      {"vcc=269", 0, false},
      {"vcc=331", 0, false},
      {"vcc=440,supply=5", 1, true},
      {"vcc=439,supply=5", 1, false},
      {"value=SCK:2:40:low", 0, true},
      {"value=SCK:2:41:low", 0, false},
      {"supply=5,value=OSC:1:60:low", 1, true},
      {"supply=5,value=OSC:1:61:low", 1, false},
      {"value=RESET:1:220:high", 0, true},
      {"value=RESET:1:219:high", 0, false},
      {"supply=5,value=MISO:0:280:high", 1, true},  // the fixed level: 320 +- 40
      {"supply=5,value=MISO:0:279:high", 1, false},
      {"hv=1000", 0, true},
      {"hv=1301", 0, false},
  };
  for (const Case& c : cases) {
    TRunFixture f(c.Switches, c.Power);
    TRunOptions options = f.Options();
    options.Limits = table;
    const TTestOutcome outcome = f.Bench.RunTest(options);
    EXPECT_EQ(outcome.Verdict, c.Passes ? TTestVerdict::Passed : TTestVerdict::ErrorsFound)
        << c.Switches;
    EXPECT_EQ(outcome.Limits, table.Id);
    // The same index picks the supply in the fixture and in the table, so the outcome must report
    // the voltage and tolerance of the chosen entry, not of the first.
    EXPECT_EQ(outcome.Voltage, table.Supply(c.Power).Voltage);
    EXPECT_EQ(outcome.Tolerance, table.Supply(c.Power).Tolerance);
  }
  // Without a table given, the built-in one judges and is named.
  TRunFixture f;
  EXPECT_EQ(f.RunTest().Limits, BuiltInLimits().Id);
}
