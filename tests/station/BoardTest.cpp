// The station window's tiles, GUI-free: slots that stay in their place, the day's figures counted
// as the verdicts are shown, what a tile says under its verdict, the grid, and the settings.

#include <gtest/gtest.h>

#include <sstream>

#include "Board.h"
#include "IniFile.h"
#include "SampleOutcomes.h"
#include "TempDir.h"

using namespace kiv;
using namespace kiv::station;

namespace {

// Feeds a TBoard with lane events and checks the tiles and day figures that result, then checks
// the tile text, the grid, the slot rules and the settings. Finished builds the event of an ended
// job, Drive turns word steps into events and applies them in order, and Shown writes the tiles as
// strings, so a case of the first test is a script with its expected picture. The board keeps its
// state from one event to the next, so the order of steps matters. The counters get a clock that
// stands still at this moment, which keeps the figures independent of the day the tests run.
constexpr std::int64_t Noon = 1765886400000;  // 2025-12-16 12:00 UTC

// A finished job on a port: "PASS", "FAIL" or "ERROR", by the programmer with that serial.
TLaneEvent Finished(const std::string& port, const std::string& verdict, const std::string& serial,
                    std::int64_t startedMs) {
  // Any verdict word other than ERROR or FAIL ends in a passing test, so a misspelt one in a step
  // shows up as PASS.
  TLaneResult r;
  r.Port = port;
  if (verdict == "ERROR") {
    r.Test = test::SampleFailedTest(port, startedMs, "Can't connect to Programmer\r\nNO ANSWER");
    // An error can come before the programmer has named itself. Without a serial no programmer is
    // set here, and the run is expected to count as an error but not towards the programmers.
    if (!serial.empty()) r.Test->Programmer = TProgrammerId{47, serial, 0x4580};
  } else {
    r.Test = test::SampleTest(serial, startedMs, verdict == "FAIL" ? "SCK" : "");
  }
  // The record is made while r still holds the test; the move into the shared result below empties
  // r.
  r.Record = MakeJobRecord(r.Update, r.Test, {}, {});
  TLaneEvent e;
  e.Port = port;
  e.Kind = TLaneEvent::Finished;
  e.Result = std::make_shared<const TLaneResult>(std::move(r));
  return e;
}

// Steps in words: "plug PORT PLACE", "start PORT", "end PORT VERDICT [SERIAL]", "unplug PORT",
// "away PORT WHY" (a slot's port away, at the place of its name; WHY "-": it answers again).
void Drive(TBoard& board, const std::vector<std::string>& steps) {
  // Moves on one second per finished job, so the first starts at 12:00:01 and no two runs of a
  // script share a start time.
  std::int64_t clock = Noon;
  for (const std::string& step : steps) {
    std::istringstream in(step);
    // Words a step leaves out stay empty: "end c ERROR" gives an empty serial, and with it a run
    // by an unnamed programmer.
    std::string verb, port, arg, serial;
    in >> verb >> port >> arg >> serial;
    TLaneEvent e;
    e.Port = port;
    if (verb == "plug") {
      e.Kind = TLaneEvent::Plugged;
      e.Place = arg;
    } else if (verb == "start") {
      e.Kind = TLaneEvent::Started;
      e.Text = "test";
    } else if (verb == "end") {
      // Replaces the whole event, the port set above included; Finished sets the port again
      // itself.
      e = Finished(port, arg, serial, clock += 1000);
    } else if (verb == "away") {
      e.Kind = TLaneEvent::Away;
      e.Place = port;
      // An empty text is how the event says that the port answers again, and a step cannot spell
      // an empty word, hence the "-".
      e.Text = arg == "-" ? "" : arg;
    } else {
      // Every verb not matched above lands here, "unplug" as well as a mistyped one.
      e.Kind = TLaneEvent::Unplugged;
    }
    board.Apply(e);
  }
}

// "Slot 1: A PASS", "Slot 2: empty FAIL dimmed", "Slot 3: B running".
std::vector<std::string> Shown(const TBoard& board) {
  std::vector<std::string> out;
  for (const TTile& t : board.Tiles()) {
    std::string s = t.Slot + ": " + (t.Present ? t.Port : "empty");
    // A verdict hides "running", so a tile shown as running also proves that the verdict of its
    // previous run has been cleared.
    if (t.Verdict)
      s += std::string(" ") + LaneVerdictName(*t.Verdict) + (t.Dimmed() ? " dimmed" : "");
    else if (t.Running)
      s += " running";
    if (t.Away) s += " away: " + *t.Away;
    out.push_back(s);
  }
  return out;
}

using TLines = std::vector<std::string>;

}  // namespace

// The counts follow each programmer's first run of the day. In the case of the other slot, KP-1
// passes in k1 and then fails in k2: 2 runs, 1 PASS, 1 FAIL, but 1 programmer, and that one still
// first passed. In the first case the ERROR has no serial, so 4 runs make only 3 programmers.
TEST(Board, TilesStayInTheirSlotsAndEveryShownVerdictIsCounted) {
  struct TCase {
    const char* Name;
    const char* Slots;  // the setting's rules
    TLines Steps;
    TLines Tiles;
    // runs, PASS, FAIL, ERROR, programmers, first passed
    std::array<int, 6> Counts;
  };
  const TCase cases[] = {
      {"four verdicts shown: four counted, none behind",
       "",
       {"plug a k1", "plug b k2", "plug c k3", "plug d k4", "start a", "start b", "start c",
        "start d", "end a PASS KP-1", "end b FAIL KP-2", "end c ERROR", "end d PASS KP-4"},
       {"Slot 1: a PASS", "Slot 2: b FAIL", "Slot 3: c ERROR", "Slot 4: d PASS"},
       {4, 2, 1, 1, 3, 2}},
      {"unplugged during its run: the station tells the end first, the slot stays",
       "",
       {"plug a k1", "plug b k2", "start a", "start b", "end a ERROR", "unplug a"},
       {"Slot 1: empty ERROR dimmed", "Slot 2: b running"},
       {1, 0, 0, 1, 0, 0}},
      {"unplugged during its run, the end told after the unplug",
       "",
       {"plug a k1", "start a", "unplug a", "end a ERROR KP-1"},
       {"Slot 1: empty ERROR dimmed"},
       {1, 0, 0, 1, 1, 0}},
      {"plugged back into another slot: a tile of its own, the first keeps its verdict",
       "",
       {"plug a k1", "start a", "end a PASS KP-1", "unplug a", "plug a k2", "start a",
        "end a FAIL KP-1"},
       {"Slot 1: empty PASS dimmed", "Slot 2: a FAIL"},
       {2, 1, 1, 0, 1, 1}},
      {"two programmers in one slot one after the other",
       "",
       {"plug a k1", "start a", "end a FAIL KP-1", "unplug a", "plug b k1", "start b",
        "end b PASS KP-2"},
       {"Slot 1: b PASS"},
       {2, 1, 1, 0, 2, 1}},
      {"the next programmer clears the dimmed verdict as it arrives",
       "",
       {"plug a k1", "start a", "end a FAIL KP-1", "unplug a", "plug b k1"},
       {"Slot 1: b"},
       {1, 0, 1, 0, 1, 0}},
      {"back in the same USB port: back on the same tile, the others stay",
       "",
       {"plug a k1", "plug b k2", "start a", "end a PASS KP-1", "unplug a", "plug a k1", "start a"},
       {"Slot 1: a running", "Slot 2: b"},
       {1, 1, 0, 0, 1, 1}},
      {"a programmer's first run today decides its first pass",
       "",
       {"plug a k1", "start a", "end a FAIL KP-1", "start a", "end a PASS KP-1"},
       {"Slot 1: a PASS"},
       {2, 1, 1, 0, 1, 0}},
      {"slots named beforehand are there from the start, in their order",
       "Left = k2;Right = k1*;Spare = k9",
       {"plug a k1-port0", "start a", "end a PASS KP-1", "plug b k7"},
       {"Left: empty", "Right: a PASS", "Spare: empty", "Slot 4: b"},
       {1, 1, 0, 0, 1, 1}},
      {"a slot on a serial server says why it is away, whether a programmer was there or not, "
       "until it answers",
       "Bench A = rfc2217://h:1;Bench B = rfc2217://h:2",
       {"away rfc2217://h:2 refused", "plug rfc2217://h:1 rfc2217://h:1", "start rfc2217://h:1",
        "end rfc2217://h:1 ERROR", "unplug rfc2217://h:1", "away rfc2217://h:1 gone",
        "away rfc2217://h:2 -"},
       {"Bench A: empty ERROR dimmed away: gone", "Bench B: empty"},
       {1, 0, 0, 1, 0, 0}},
      {"the next programmer at a slot that was away clears its cause",
       "Bench A = rfc2217://h:1",
       {"away rfc2217://h:1 gone", "plug rfc2217://h:1 rfc2217://h:1"},
       {"Bench A: rfc2217://h:1"},
       {0, 0, 0, 0, 0, 0}},
      {"a lane nobody plugged gets the slot of its port",
       "",
       {"start /dev/ttyUSB0", "end /dev/ttyUSB0 PASS KP-1"},
       {"Slot 1: /dev/ttyUSB0 PASS"},
       {1, 1, 0, 0, 1, 1}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // New counters and a new board for each case, so that no slot or figure carries over from the
    // case before.
    TMemoryCounts counts([] { return Noon; });
    TBoard board(counts, ParseSlotRules(c.Slots, ';'));
    Drive(board, c.Steps);
    EXPECT_EQ(Shown(board), c.Tiles);
    const TDayCounts n = board.Counts();
    EXPECT_EQ(
        (std::array<int, 6>{n.Runs, n.Passed, n.Failed, n.Errors, n.Programmers, n.FirstPassed}),
        c.Counts);
  }
}

TEST(Board, ProgressAndTheSerialAsTheRunTellsThem) {
  TMemoryCounts counts([] { return Noon; });
  TBoard b(counts);
  // Wraps what a run tells into a lane event for port "p", the port of the start event below, so
  // that it all reaches one tile.
  const auto told = [&](TRunEvent e) {
    TLaneEvent l;
    l.Port = "p";
    l.Kind = TLaneEvent::Run;
    l.Event = std::move(e);
    b.Apply(l);
  };
  using K = TRunEvent::TKind;
  // No plug comes first: the start alone gives the port its tile, which is then the only one, at
  // index 0.
  TLaneEvent start;
  start.Port = "p";
  start.Kind = TLaneEvent::Started;
  start.Text = "update+test";
  b.Apply(start);
  told({.Kind = K::Identified, .Text = "KP-1", .Version = 23});
  // The update fills the first quarter of the bar, the test's eight pins the rest.
  told({.Kind = K::ProgressRange, .Maximum = 18944});
  told({.Kind = K::Progress, .Position = 9472});
  // 9472 of 18944 is half of the update, and half of its 25 percent is 12.5, cut to 12.
  EXPECT_EQ(b.Tiles()[0].Percent, 12);
  for (int i = 0; i < 4; ++i)
    told({.Kind = K::PinJudged, .Pin = 2, .Result = TPinResult::Passed});
  // Four of eight judgements give 25 + 300 / 8 = 62 in whole numbers. The bar leaves the update's
  // quarter although the last position told was only half, and the same pin judged four times
  // counts four times.
  EXPECT_EQ(b.Tiles()[0].Percent, 25 + 75 * 4 / 8);
  EXPECT_EQ(b.Tiles()[0].Serial, "KP-1");
  told({.Kind = K::Status, .Text = "Testing..."});
  told({.Kind = K::Status, .Text = ""});  // a run's closing empty status keeps the last step
  EXPECT_EQ(b.Tiles()[0].Step, "Testing...");
}

TEST(Board, UnderTheVerdictTheReadingsAgainstTheirWindowsOrTheFailureInWords) {
  TMemoryCounts counts([] { return Noon; });
  TBoard b(counts);
  // A finished event alone is enough for a tile, with neither plug nor start before it.
  b.Apply(Finished("fail", "FAIL", "KP-1", Noon));
  const TTile& fail = b.Tiles()[0];
  // Readings and limits are whole hundredths of a volt: 120 is written 1.20 V below. The label is
  // taken from the tile itself, so this line checks the name and the figures, not the wording.
  EXPECT_EQ(fail.FailingPins,
            (std::vector<TFailingPin>{{"SCK", fail.FailingPins[0].Label, 120, 310, 350}}));
  EXPECT_EQ(TileDetails(fail, 3), TLines{"SCK 1.20 V, allowed 3.10-3.50 V"});
  // Each viewer reads the same tile in its own language.
  EXPECT_EQ(TileDetails(fail, 3, TLanguage::German), TLines{"SCK 1.20 V, erlaubt 3.10-3.50 V"});
  EXPECT_EQ(TileDetails(fail, 3, TLanguage::Chinese), TLines{"SCK 1.20 V，允许 3.10-3.50 V"});

  // A copy, so the pins can be replaced without touching the board's tile.
  TTile many = fail;
  many.FailingPins.clear();
  for (const char* label : {"A", "B", "C", "D"})
    many.FailingPins.push_back({label, label, std::nullopt});
  // The line that counts the rest takes one of the three: four pins leave room for two labels, and
  // "+2 more pins" stands for the others.
  EXPECT_EQ(TileDetails(many, 3), (TLines{"A", "B", "+2 more pins"}));
  EXPECT_EQ(TileDetails(many, 3, TLanguage::German), (TLines{"A", "B", "+2 weitere Pins"}));

  TTile error;
  error.Port = "/dev/serial/by-id/usb-KIV_PROG_KP-1-if00";
  error.Verdict = TLaneVerdict::Error;
  // Three lines in one text: the message, its translation and the system's reason. The cause below
  // starts with the port, which must not show up in the details.
  error.FailureText =
      "Error writing Flash\r\nFehler beim Schreiben\r\nWriteFile function failed (Error: 5)";
  error.FailureCause = error.Port + ": disappeared (unplugged?)";
  // The slot tells the port; the translation gives way first when room is short.
  EXPECT_EQ(TileDetails(error, 5),
            (TLines{"Error writing Flash", "Fehler beim Schreiben",
                    "WriteFile function failed (Error: 5)", "disappeared (unplugged?)"}));
  // Four lines for three places: the translation goes. With a single place, below, only the cause
  // is left, so it is the last to give way.
  EXPECT_EQ(TileDetails(error, 3),
            (TLines{"Error writing Flash", "WriteFile function failed (Error: 5)",
                    "disappeared (unplugged?)"}));
  EXPECT_EQ(TileDetails(error, 1), TLines{"disappeared (unplugged?)"});
}

// Columns times rows may exceed the tiles: eight get 3 by 3 with one cell empty. Twelve get 3
// columns and 4 rows, which keeps each tile wider than high.
TEST(Board, TheGridAndItsLettersFollowTheWindowAndTheSlots) {
  struct TCase {
    int Tiles, Width, Height;
    int Columns, Rows;
  };
  // The tiles' room in a 1280x1024 window under its top bar, and in a smaller one.
  const TCase cases[] = {
      {1, 1264, 930, 1, 1},  {2, 1264, 930, 1, 2}, {4, 1264, 930, 2, 2},
      {8, 1264, 930, 3, 3},  {9, 1264, 930, 3, 3}, {12, 1264, 930, 3, 4},
      {16, 1264, 930, 4, 4}, {16, 900, 600, 4, 4}, {3, 600, 900, 1, 3},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Tiles) + " in " + std::to_string(c.Width) + "x" +
                 std::to_string(c.Height));
    const TTileGrid g = GridFor(c.Tiles, c.Width, c.Height, 8);
    EXPECT_EQ(g.Columns, c.Columns);
    EXPECT_EQ(g.Rows, c.Rows);
    // The gaps lie only between tiles, one fewer than the columns. Two columns in 1264 may be at
    // most (1264 - 8) / 2 = 628 wide; the rows below follow the same sum.
    EXPECT_LE(g.Columns * g.Width + 8 * (g.Columns - 1), c.Width);
    EXPECT_LE(g.Rows * g.Height + 8 * (g.Rows - 1), c.Height);
    // Large letters where there is room, never below what reads from two metres.
    EXPECT_GE(g.VerdictPx, 28);
    EXPECT_GE(g.TextPx, 13);
    EXPECT_LE(g.VerdictPx, 72);
  }
  // A single tile has room to spare and reaches the upper limit exactly.
  EXPECT_EQ(GridFor(1, 1264, 930, 8).VerdictPx, 72);
  // Sixteen on one 1280x1024 screen: the verdict still some 12 mm high, room for two lines under
  // it.
  EXPECT_GE(GridFor(16, 1264, 930, 8).VerdictPx, 44);
  EXPECT_GE(GridFor(16, 1264, 930, 8).DetailLines, 2u);
}

TEST(Slots, RulesFromTheSettingOrAFile) {
  std::vector<std::string> problems;
  const auto rules = ParseSlotRules(
      "# bench 3\nLeft = pci-0000:00:14.0-usb-0:1:1.0-port0\n\n Right=*usb-0:2:*\r\n"
      "no pattern here\nLeft = again\n= nameless\nBad\x1b]0;x\x07 = k9\n",
      '\n', &problems);
  // Comment and blank lines are skipped, blanks and the carriage return around a rule are trimmed,
  // and the first "Left" wins over the second. Control bytes are dropped from a name while the
  // rule stays; its ';' survives because here the newline parts the rules.
  EXPECT_EQ(rules, (std::vector<TSlotRule>{{"Left", "pci-0000:00:14.0-usb-0:1:1.0-port0"},
                                           {"Right", "*usb-0:2:*"},
                                           {"Bad]0;x", "k9"}}));
  // The line without '=', the repeated name and the missing name. The cleaned name is not
  // reported.
  EXPECT_EQ(problems.size(), 3u);
  // Kept in the setting, whose entries ';' parts, and read back.
  EXPECT_EQ(ParseSlotRules(SlotRulesText({{"A;B", "k;1"}}), ';'),
            (std::vector<TSlotRule>{{"A,B", "k?1"}}));
  // Rules without ';' come back unchanged. The third is left out because the ';' in its name would
  // return as ','.
  EXPECT_EQ(ParseSlotRules(SlotRulesText({rules[0], rules[1]}), ';'),
            (std::vector<TSlotRule>{rules[0], rules[1]}));

  // Places no rule takes are numbered after their position, past names the rules took.
  TSlots slots(std::vector<TSlotRule>{{"Slot 2", "k2"}});
  EXPECT_EQ(slots.SlotOf("k2"), 0u);
  EXPECT_EQ(slots.SlotOf("k7"), 1u);
  // k7 has the second position, but "Slot 2" already names a rule's slot, so the number moves on
  // to 3.
  EXPECT_EQ(slots.All()[1].Name, "Slot 3");
  // Asking again finds the slot made by the first question instead of adding another.
  EXPECT_EQ(slots.SlotOf("k7"), 1u);
  // A place of odd bytes keeps its slot although its rule had to be cleaned.
  EXPECT_EQ(slots.SlotOf("k\x01x"), 2u);
  EXPECT_EQ(slots.SlotOf("k\x01x"), 2u);
  // With the three slots above, more places than the board may hold; the list stops growing at
  // MaxSlots.
  for (int i = 0; i < 100; ++i)
    slots.SlotOf("many-" + std::to_string(i));
  EXPECT_EQ(slots.All().size(), MaxSlots);
}

TEST(StationSettings, ReadWithDefaultsForWhatIsMissingOrWrong) {
  struct TCase {
    const char* Text;
    TJob Job;
    int Power;
    bool PassSound, FailSound;
    const char* Watch;
    const char* Instruction;
    std::size_t Slots;
  };
  // Section and key names are read in any case, but values are not: "job=UPDATE" falls back to
  // Test. A power outside the range becomes 0. Sound sets both sounds, and a FailSound or
  // PassSound of its own overrides it for that one.
  const TCase cases[] = {
      {"", TJob::Test, 0, true, true, "", "", 0},
      {"[STATION]\nJob=update+test\nPower=1\nPassSound=0\nWatch=/dev/serial/by-id/usb-KIV*\n"
       "Instruction=Put it in the red box\nSlots=A = k1;B = k2\n",
       TJob::UpdateTest, 1, false, true, "/dev/serial/by-id/usb-KIV*", "Put it in the red box", 2},
      {"[station]\njob=UPDATE\npower=7\nsound=0\n", TJob::Test, 0, false, false, "", "", 0},
      {"[STATION]\nJob=update\nPower=-1\nSound=0\nFailSound=1\n", TJob::Update, 0, false, true, "",
       "", 0},
  };
  kiv::test::TTempDir dir;
  for (const TCase& c : cases) {
    kiv::test::WriteText(dir / "Kiv-Tool.ini", c.Text);
    // Fresh settings for each text, so a value missing from it shows the default and not what the
    // previous case loaded.
    TStationSettings s;
    s.Load(TIniFile(dir / "Kiv-Tool.ini"));
    EXPECT_EQ(s.Job, c.Job) << c.Text;
    EXPECT_EQ(s.PowerIndex, c.Power) << c.Text;
    EXPECT_EQ(s.PassSound, c.PassSound) << c.Text;
    EXPECT_EQ(s.FailSound, c.FailSound) << c.Text;
    EXPECT_EQ(s.Watch, c.Watch) << c.Text;
    EXPECT_EQ(s.Instruction, c.Instruction) << c.Text;
    EXPECT_EQ(s.Slots.size(), c.Slots) << c.Text;
  }

  // A slot file takes the place of the setting; one that is no file is said, not read.
  kiv::test::WriteText(dir / "slots.txt", "Left = k1\nRight = k2\n");
  // /dev/zero opens and reads without end, so it must be turned down for not being a regular file;
  // the last path does not exist.
  for (const std::string& file : {dir / "slots.txt", std::string("/dev/zero"), dir / "none"}) {
    kiv::test::WriteText(dir / "Kiv-Tool.ini",
                         "[STATION]\nSlots=Old = k0\nSlotFile=" + file + "\n");
    TStationSettings s;
    s.Load(TIniFile(dir / "Kiv-Tool.ini"));
    const bool good = file == dir / "slots.txt";
    // A bad slot file leaves no slots at all: the "Old" rule of the setting does not step in,
    // which would give 1 instead of 0.
    EXPECT_EQ(s.Slots.size(), good ? 2u : 0u) << file;
    EXPECT_EQ(s.Problems.empty(), good) << file;
  }
}
