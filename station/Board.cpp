#include "Board.h"

#include <algorithm>

#include "IniFile.h"
#include "Texts.h"
#include "Workbench.h"

namespace kiv::station {

namespace {

// Share of an update+test job that the update takes on the progress bar: about 2.4 s of waits
// against about 7 s for the test.
constexpr int UpdateShare = 25;

}  // namespace

int TBoard::IndexOf(const std::string& port) const {
  for (std::size_t i = 0; i < Items.size(); ++i)
    if (Items[i].Port == port) return static_cast<int>(i);
  return -1;
}

TTile& TBoard::TileFor(const std::string& port) {
  const int i = IndexOf(port);
  if (i >= 0) return Items[static_cast<std::size_t>(i)];
  TTile t;
  t.Port = port;
  t.Serial = Text::NoValue;
  Items.push_back(t);
  Jobs.push_back(TJob::Test);
  PinsDone.push_back(0);
  ProgressMax.push_back(0);
  return Items.back();
}

int TBoard::Apply(const TLaneEvent& e) {
  if (e.Kind == TLaneEvent::Unplugged) {
    const int i = IndexOf(e.Port);
    if (i >= 0) {
      Items.erase(Items.begin() + i);
      Jobs.erase(Jobs.begin() + i);
      PinsDone.erase(PinsDone.begin() + i);
      ProgressMax.erase(ProgressMax.begin() + i);
    }
    return -1;
  }
  TTile& t = TileFor(e.Port);
  const auto index = static_cast<std::size_t>(IndexOf(e.Port));
  switch (e.Kind) {
    case TLaneEvent::Plugged:
      break;
    case TLaneEvent::Started: {
      const TTile fresh{t.Port, t.Serial, e.Text, "", 0, std::nullopt, {}, {}, std::nullopt};
      t = fresh;
      Jobs[index] = ParseJob(e.Text).value_or(TJob::Test);
      PinsDone[index] = 0;
      break;
    }
    case TLaneEvent::Run:
      Told(t, index, e.Event);
      break;
    case TLaneEvent::Finished: {
      const TLaneResult& r = *e.Result;
      t.Verdict = r.Verdict();
      t.FailingPins = r.FailingPins();
      t.FailureText = r.FailureText();
      t.FailureCause = r.FailureCause();
      if (!r.Serial().empty()) t.Serial = r.Serial();
      if (*t.Verdict != TLaneVerdict::Error) t.Percent = 100;
      break;
    }
    case TLaneEvent::Unplugged:
      break;
  }
  return static_cast<int>(index);
}

void TBoard::Told(TTile& t, std::size_t index, const TRunEvent& e) {
  using K = TRunEvent::TKind;
  switch (e.Kind) {
    case K::Status:
      // A run's closing empty status leaves its last step on the tile.
      if (!e.Text.empty()) t.Step = e.Text;
      break;
    case K::PinJudged: {
      const int done = ++PinsDone[index];
      const int pins = static_cast<int>(Pins().size());
      const int base = Jobs[index] == TJob::UpdateTest ? UpdateShare : 0;
      t.Percent = std::max(t.Percent, base + (100 - base) * std::min(done, pins) / pins);
      break;
    }
    case K::Identified:
      t.Serial = e.Text;
      break;
    case K::ProgressRange:
      ProgressMax[index] = e.Maximum;
      break;
    case K::Progress: {
      if (ProgressMax[index] <= 0 || e.Position <= 0) break;
      const int share = Jobs[index] == TJob::UpdateTest ? UpdateShare : 100;
      const int position = std::min(e.Position, ProgressMax[index]);
      t.Percent = static_cast<int>(static_cast<long long>(share) * position / ProgressMax[index]);
      break;
    }
    default:
      break;
  }
}

void TStationSettings::Load(const TIniFile& ini) {
  Job = ParseJob(ini.ReadString(Section, "Job", JobName(TJob::Test))).value_or(TJob::Test);
  PowerIndex = ini.ReadInteger(Section, "Power", 0) == 1 ? 1 : 0;
  Sound = ini.ReadInteger(Section, "Sound", 1) != 0;
  Watch = ini.ReadString(Section, "Watch", "");
  Watching = ini.ReadInteger(Section, "Watching", 0) != 0;
}

void TStationSettings::Save(TIniFile& ini) const {
  ini.WriteString(Section, "Job", JobName(Job));
  ini.WriteInteger(Section, "Power", PowerIndex);
  ini.WriteInteger(Section, "Sound", Sound ? 1 : 0);
  ini.WriteString(Section, "Watch", Watch);
  ini.WriteInteger(Section, "Watching", Watching ? 1 : 0);
}

}  // namespace kiv::station
