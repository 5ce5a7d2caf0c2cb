// The station window's tiles, GUI-free: what each lane event does to its tile, and the settings.

#include <gtest/gtest.h>

#include "Board.h"
#include "IniFile.h"
#include "TempDir.h"

using namespace kiv;
using namespace kiv::station;

namespace {

TLaneEvent Event(TLaneEvent::TKind kind, const std::string& text = "") {
  TLaneEvent e;
  e.Port = "p";
  e.Kind = kind;
  e.Text = text;
  return e;
}

TLaneEvent Told(TRunEvent told) {
  TLaneEvent e = Event(TLaneEvent::Run);
  e.Event = std::move(told);
  return e;
}

using K = TRunEvent::TKind;

// The update's progress as its run tells it: the range, then the position.
void Progress(TBoard& b, int position, int maximum) {
  b.Apply(Told({.Kind = K::ProgressRange, .Maximum = maximum}));
  b.Apply(Told({.Kind = K::Progress, .Position = position}));
}

TLaneEvent Finished(TLaneResult r) {
  TLaneEvent e = Event(TLaneEvent::Finished);
  r.Port = "p";
  e.Result = std::make_shared<const TLaneResult>(std::move(r));
  return e;
}

}  // namespace

TEST(Board, ATileFromPlugToUnplug) {
  TBoard b;
  EXPECT_EQ(b.Apply(Event(TLaneEvent::Plugged)), 0);
  ASSERT_EQ(b.Tiles().size(), 1u);
  EXPECT_EQ(b.Tiles()[0].Serial, "---");
  b.Apply(Event(TLaneEvent::Started, "update+test"));
  b.Apply(Told({.Kind = K::Identified, .Text = "KP-1", .Version = 23}));
  // The update fills the first quarter of the bar, the test's eight pins the rest.
  Progress(b, 9472, 18944);
  EXPECT_EQ(b.Tiles()[0].Percent, 12);
  const TLaneEvent pin = Told({.Kind = K::PinJudged, .Pin = 2, .Result = TPinResult::Passed});
  for (int i = 0; i < 4; ++i)
    b.Apply(pin);
  EXPECT_EQ(b.Tiles()[0].Percent, 25 + 75 * 4 / 8);
  b.Apply(Told({.Kind = K::Status, .Text = "Errors found * Fehler gefunden"}));
  TLaneResult r;
  r.Job = TJob::UpdateTest;
  r.Update.emplace().Verdict = TUpdateVerdict::Written;
  r.Test.emplace().Verdict = TTestVerdict::ErrorsFound;
  r.Test->Pins[6] = {9, "MISO", "MISO: 0.0V/0.0V", TPinResult::Failed};
  r.Test->Programmer = TProgrammerId{23, "KP-1", 0x4580};
  b.Apply(Finished(r));
  const TTile& t = b.Tiles()[0];
  EXPECT_EQ(t.Job, "update+test");
  EXPECT_EQ(t.Serial, "KP-1");
  EXPECT_EQ(t.Verdict, TLaneVerdict::Fail);
  EXPECT_EQ(t.FailingPins, std::vector<std::string>{"MISO: 0.0V/0.0V"});
  EXPECT_EQ(t.Percent, 100);

  // A second port beside it, then the first one goes: the second keeps its place and state.
  TLaneEvent other = Event(TLaneEvent::Started, "test");
  other.Port = "q";
  EXPECT_EQ(b.Apply(other), 1);
  EXPECT_EQ(b.Apply(Event(TLaneEvent::Unplugged)), -1);
  ASSERT_EQ(b.Tiles().size(), 1u);
  EXPECT_EQ(b.Tiles()[0].Port, "q");
  EXPECT_EQ(b.IndexOf("p"), -1);
}

TEST(Board, AnErrorKeepsItsBarAndShowsItsText) {
  TBoard b;
  b.Apply(Event(TLaneEvent::Started, "update"));
  Progress(b, 2560, 18944);
  TLaneResult r;
  r.Job = TJob::Update;
  r.Update.emplace().FailureText = "Error writing Flash\r\nWriteFile function failed (Error: 5)";
  r.Update->FailureCause = "/dev/ttyUSB3: disappeared (unplugged?)";
  b.Apply(Finished(r));
  EXPECT_EQ(b.Tiles()[0].Verdict, TLaneVerdict::Error);
  EXPECT_EQ(b.Tiles()[0].FailureText,
            "Error writing Flash\r\nWriteFile function failed (Error: 5)");
  // The tile says why in words, as a single run does.
  EXPECT_EQ(b.Tiles()[0].FailureCause, "/dev/ttyUSB3: disappeared (unplugged?)");
  EXPECT_EQ(b.Tiles()[0].Percent, 13);
  // The next run on the same tile starts from nothing.
  b.Apply(Event(TLaneEvent::Started, "update"));
  EXPECT_FALSE(b.Tiles()[0].Verdict);
  EXPECT_FALSE(b.Tiles()[0].FailureCause);
  EXPECT_EQ(b.Tiles()[0].Percent, 0);
}

TEST(StationSettings, ReadWithDefaultsForWhatIsMissingOrWrong) {
  struct TCase {
    const char* Text;
    TJob Job;
    int Power;
    bool Sound;
    const char* Watch;
  };
  const TCase cases[] = {
      {"", TJob::Test, 0, true, ""},
      {"[STATION]\nJob=update+test\nPower=1\nSound=0\nWatch=/dev/serial/by-id/usb-KIV*\n",
       TJob::UpdateTest, 1, false, "/dev/serial/by-id/usb-KIV*"},
      {"[station]\njob=UPDATE\npower=7\nsound=x\n", TJob::Test, 0, true, ""},
      {"[STATION]\nJob=update\nPower=-1\n", TJob::Update, 0, true, ""},
  };
  kiv::test::TTempDir dir;
  for (const TCase& c : cases) {
    kiv::test::WriteText(dir / "Kiv-Tool.ini", c.Text);
    TStationSettings s;
    s.Load(TIniFile(dir / "Kiv-Tool.ini"));
    EXPECT_EQ(s.Job, c.Job) << c.Text;
    EXPECT_EQ(s.PowerIndex, c.Power) << c.Text;
    EXPECT_EQ(s.Sound, c.Sound) << c.Text;
    EXPECT_EQ(s.Watch, c.Watch) << c.Text;
  }
}
