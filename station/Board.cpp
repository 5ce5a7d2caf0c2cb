#include "Board.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "IniFile.h"
#include "RunIdentity.h"
#include "Texts.h"
#include "Workbench.h"

namespace kiv::station {

namespace {

// Share of an update+test job that the update takes on the progress bar: about 2.4 s of waits
// against about 7 s for the test.
constexpr int UpdateShare = 25;

// A slot file longer than this is not one.
constexpr std::size_t MaxSlotFile = 64 * 1024;

std::string Volts(int centivolts) {
  char text[16];
  std::snprintf(text, sizeof text, "%d.%02d", centivolts / 100, centivolts % 100);
  return text;
}

// When the job started; a lane that failed before its run began has no start of its own.
std::int64_t StartOf(const TLaneResult& r) {
  if (!r.Record || r.Record->Runs.empty() || r.Record->Runs.front().StartedMs == 0)
    return NowUtcMs();
  return r.Record->Runs.front().StartedMs;
}

}  // namespace

std::vector<TFailingPin> FailingReadings(const TLaneResult& r) {
  std::vector<TFailingPin> lines;
  if (!r.Test) return lines;
  for (const TPinOutcome& p : r.Test->Pins) {
    if (p.Result != TPinResult::Failed) continue;
    std::vector<const TReading*> bad;
    for (const TReading& reading : r.Test->Readings)
      if (reading.Pin == p.Pin && reading.Passed == false && reading.Limits)
        bad.push_back(&reading);
    if (bad.empty()) {  // judged without a reading of its own: its label says what it can
      lines.push_back({p.Line, p.Label, std::nullopt});
      continue;
    }
    // A window's lower bound may lie below zero; no reading can.
    const TLimits& w = *bad.front()->Limits;
    lines.push_back(
        {p.Line, p.Label, bad.front()->Centivolts, std::max(w.Low, 0), std::max(w.High, 0)});
  }
  return lines;
}

std::string FailingPinText(const TFailingPin& pin, TLanguage language) {
  // One line a pin, short enough for the smallest tile; every reading is in the store.
  if (!pin.Centivolts) return pin.Label;
  return Say(language, TStationText::TileFailedReading,
             {pin.Line, Volts(*pin.Centivolts), Volts(pin.Low), Volts(pin.High)});
}

std::vector<std::string> TileDetails(const TTile& t, std::size_t budget, TLanguage language) {
  std::vector<std::string> lines;
  if (!t.Verdict || budget == 0) return lines;
  if (*t.Verdict == TLaneVerdict::Fail) {
    for (const TFailingPin& pin : t.FailingPins)
      lines.push_back(FailingPinText(pin, language));
    if (lines.size() > budget) {
      const std::size_t more = lines.size() - (budget - 1);
      lines.resize(budget - 1);
      lines.push_back(Say(language, TStationText::TileMorePins, {std::to_string(more)}));
    }
    return lines;
  }
  if (*t.Verdict != TLaneVerdict::Error) return lines;
  std::istringstream in(t.FailureText);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  std::string cause = t.FailureCause.value_or("");
  if (!t.Port.empty() && cause.rfind(t.Port + ": ", 0) == 0) cause.erase(0, t.Port.size() + 2);
  const std::size_t room = budget - (cause.empty() ? 0 : 1);
  while (lines.size() > room && lines.size() > 2)
    lines.erase(lines.begin() + 1);
  if (lines.size() > room) lines.resize(room);
  if (!cause.empty()) lines.push_back(cause);
  return lines;
}

TTileGrid GridFor(int tiles, int width, int height, int spacing) {
  // Wider than high, as the tile's rows are; a grid that comes closer to this shape wins.
  constexpr double Shape = 1.4;
  TTileGrid best;
  double bestSize = -1;
  const int n = std::max(tiles, 1);
  for (int columns = 1; columns <= n; ++columns) {
    const int rows = (n + columns - 1) / columns;
    const int w = (width - spacing * (columns - 1)) / columns;
    const int h = (height - spacing * (rows - 1)) / rows;
    const double size = std::min(w / Shape, static_cast<double>(h));
    if (size > bestSize) {
      bestSize = size;
      best.Columns = columns;
      best.Rows = rows;
      best.Width = std::max(w, 0);
      best.Height = std::max(h, 0);
    }
  }
  const auto clamp = [](double v, int lo, int hi) {
    return std::clamp(static_cast<int>(v), lo, hi);
  };
  best.NamePx = clamp(best.Height * 0.115, 18, 34);
  best.TextPx = clamp(best.Height * 0.066, 13, 18);
  // What a tile holds besides its verdict, in line heights: margins and gaps, the name, the job,
  // the bar, the lines under the verdict and the instruction. The verdict takes what is left.
  for (best.DetailLines = 5;; --best.DetailLines) {
    const double fixed = 34 + best.NamePx * 1.25 + best.TextPx * (1.5 + 0.5) +
                         best.TextPx * 1.3 * static_cast<double>(best.DetailLines + 1);
    best.VerdictPx = clamp(
        std::min({best.Height * 0.25, best.Width * 0.19, (best.Height - fixed) / 1.3}), 28, 72);
    if (best.DetailLines == 1 || (best.Height - fixed) / 1.3 >= std::min(best.Height * 0.2, 48.0))
      break;
  }
  return best;
}

TBoard::TBoard(TCountSource& counts, std::vector<TSlotRule> slots)
    : Counter(counts), Places(std::move(slots)) {
  // Slots named beforehand are there from the start, empty: the screen matches the bench.
  for (const TSlotRule& rule : Places.All()) {
    TTile t;
    t.Slot = rule.Name;
    t.Serial = Text::NoValue;
    Items.push_back(t);
    States.emplace_back();
  }
}

void TBoard::Remember(const std::vector<TLastJob>& passed) {
  Earlier.clear();
  for (const TLastJob& job : passed)
    Earlier[job.Port] = job;
}

int TBoard::IndexOf(const std::string& port) const {
  const auto at = PortTile.find(port);
  return at == PortTile.end() ? -1 : static_cast<int>(at->second);
}

std::size_t TBoard::TileAt(const std::string& place) {
  const std::size_t slot = Places.SlotOf(place);
  while (Items.size() < Places.All().size()) {
    TTile t;
    t.Slot = Places.All()[Items.size()].Name;
    t.Serial = Text::NoValue;
    Items.push_back(t);
    States.emplace_back();
  }
  return slot;
}

int TBoard::TileFor(const TLaneEvent& e) {
  if (const int i = IndexOf(e.Port); i >= 0) return i;
  if (e.Kind == TLaneEvent::Unplugged) return -1;
  if (e.Kind == TLaneEvent::Finished) {
    // The programmer went before its run's end was told: the end belongs to the slot it left, as
    // long as no other programmer has come since.
    for (std::size_t i = 0; i < Items.size(); ++i)
      if (Items[i].Port == e.Port && !Items[i].Present) return static_cast<int>(i);
  }
  // A lane nobody plugged (a run of its own): its port is its place.
  const std::size_t i =
      TileAt(e.Kind == TLaneEvent::Plugged && !e.Place.empty() ? e.Place : e.Port);
  PortTile[e.Port] = i;
  TTile& t = Items[i];
  if (t.Port != e.Port || !t.Present) {
    const std::string slot = t.Slot;
    t = TTile{};
    t.Slot = slot;
    t.Port = e.Port;
    t.Serial = Text::NoValue;
    States[i] = {};
  }
  t.Present = true;
  return static_cast<int>(i);
}

int TBoard::Apply(const TLaneEvent& e) {
  if (e.Kind == TLaneEvent::Away) {
    // News of the slot, whether a programmer was there or not.
    const std::size_t i = TileAt(e.Place.empty() ? e.Port : e.Place);
    std::optional<std::string> away;
    if (!e.Text.empty()) away = FitForTile(e.Text);
    if (Items[i].Away == away) return -1;
    Items[i].Away = std::move(away);
    return static_cast<int>(i);
  }
  const int index = TileFor(e);
  if (index < 0) {
    if (e.Kind == TLaneEvent::Finished)
      Counter.Shown({StartOf(*e.Result), e.Result->Serial(), e.Result->Verdict(),
                     e.Result->Test.has_value()});
    return -1;
  }
  const auto i = static_cast<std::size_t>(index);
  TTile& t = Items[i];
  TLaneState& s = States[i];
  switch (e.Kind) {
    case TLaneEvent::Plugged:
      if (const auto at = Earlier.find(e.Port); at != Earlier.end()) {
        t.Verdict = at->second.Run.Verdict;
        t.EarlierMs = at->second.Run.StartedMs;
        t.Job = JobName(at->second.Job);
        if (!at->second.Run.Serial.empty()) t.Serial = at->second.Run.Serial;
        t.Percent = 100;
        Earlier.erase(at);
      }
      break;
    case TLaneEvent::Started:
      t.Job = e.Text;
      t.Step.clear();
      t.Percent = 0;
      t.Running = true;
      t.Verdict.reset();
      t.NotRecorded = false;
      t.Interrupted = false;
      t.EarlierMs.reset();
      t.FailingPins.clear();
      t.FailureText.clear();
      t.FailureCause.reset();
      s = {ParseJob(e.Text).value_or(TJob::Test), 0, 0};
      break;
    case TLaneEvent::Run:
      Told(t, s, e.Event);
      break;
    case TLaneEvent::Finished: {
      const TLaneResult& r = *e.Result;
      t.Running = false;
      t.Verdict = r.Verdict();
      t.Interrupted = (r.Update && r.Update->FailureKind == TFailureKind::Interrupted) ||
                      (r.Test && r.Test->FailureKind == TFailureKind::Interrupted);
      t.FailingPins = FailingReadings(r);
      t.FailureText = r.FailureText();
      t.FailureCause = r.FailureCause();
      t.NotRecorded = r.Record && r.Record->Recorded() == false;
      if (!r.Serial().empty()) t.Serial = r.Serial();
      if (*t.Verdict != TLaneVerdict::Error) t.Percent = 100;
      // Counted as it is shown: the figures above the tiles never lag behind them.
      Counter.Shown({StartOf(r), r.Serial(), *t.Verdict, r.Test.has_value()});
      break;
    }
    case TLaneEvent::Unplugged:
      PortTile.erase(e.Port);
      Earlier.erase(e.Port);
      t.Present = false;
      t.Running = false;
      break;
    case TLaneEvent::Away:  // above
      break;
  }
  return index;
}

void TBoard::Told(TTile& t, TLaneState& s, const TRunEvent& e) {
  using K = TRunEvent::TKind;
  switch (e.Kind) {
    case K::Status:
      // A run's closing empty status leaves its last step on the tile.
      if (!e.Text.empty()) t.Step = e.Text;
      break;
    case K::PinJudged: {
      const int done = ++s.PinsDone;
      const int pins = static_cast<int>(Pins().size());
      const int base = s.Job == TJob::UpdateTest ? UpdateShare : 0;
      t.Percent = std::max(t.Percent, base + (100 - base) * std::min(done, pins) / pins);
      break;
    }
    case K::Identified:
      t.Serial = e.Text;
      break;
    case K::ProgressRange:
      s.ProgressMax = e.Maximum;
      break;
    case K::Progress: {
      if (s.ProgressMax <= 0 || e.Position <= 0) break;
      const int share = s.Job == TJob::UpdateTest ? UpdateShare : 100;
      const int position = std::min(e.Position, s.ProgressMax);
      t.Percent = static_cast<int>(static_cast<long long>(share) * position / s.ProgressMax);
      break;
    }
    default:
      break;
  }
}

TLanguage StationLanguage(const TIniFile& ini, std::vector<std::string>* problems) {
  const char* section = TStationSettings::Section;
  const std::string language(Trim(ini.ReadString(section, "Language", "")));
  const auto named = LanguageNamed(language);
  if (!language.empty() && !named && problems)
    problems->push_back("[" + std::string(section) + "] Language " + FitForTile(language) +
                        " is none of en, de and zh; English");
  return named.value_or(TLanguage::English);
}

void TStationSettings::Load(const TIniFile& ini) {
  Job = ParseJob(ini.ReadString(Section, "Job", JobName(TJob::Test))).value_or(TJob::Test);
  PowerIndex = ini.ReadInteger(Section, "Power", 0) == 1 ? 1 : 0;
  // Sound was the one switch for both before each tone had its own.
  const int both = ini.ReadInteger(Section, "Sound", 1);
  PassSound = ini.ReadInteger(Section, "PassSound", both) != 0;
  FailSound = ini.ReadInteger(Section, "FailSound", both) != 0;
  Watch = ini.ReadString(Section, "Watch", "");
  Watching = ini.ReadInteger(Section, "Watching", 0) != 0;
  Instruction = FitForTile(ini.ReadString(Section, "Instruction", ""));
  ErrorInstruction = FitForTile(ini.ReadString(Section, "ErrorInstruction", ""));
  SlotFile = ini.ReadString(Section, "SlotFile", "");
  KeepEarlierPass = ini.ReadInteger(Section, "KeepEarlierPass", 1) != 0;
  Problems.clear();
  Language = StationLanguage(ini, &Problems);
  Identity = IdentityFrom(ini, {}, &Problems);
  // What the fields last scanned is this station's own; without it, what a person wrote in
  // [RESULTS].
  for (const auto& [key, value] :
       {std::pair{OperatorKey, &Identity.Operator}, std::pair{OrderKey, &Identity.Order}}) {
    const std::string scanned(Trim(ini.ReadString(Section, key, "")));
    if (const auto why = IdentityValueProblem(scanned))
      Problems.push_back("[" + std::string(Section) + "] " + key + " " + *why + "; left out");
    else if (!scanned.empty())
      *value = scanned;
  }
  Run = TRunSettings::Read(ini);
  if (!Run.Problem.empty()) Problems.push_back(Run.Problem);
  Slots = SlotFile.empty() ? ParseSlotRules(ini.ReadString(Section, "Slots", ""), ';', &Problems)
                           : ReadSlotFile(SlotFile, Problems);
}

std::vector<TSlotRule> ReadSlotFile(const std::string& path, std::vector<std::string>& problems) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    // A FIFO or a device would hang or feed the station forever.
    problems.push_back("slot file " + FitForTile(path) + " is not a readable file");
    return {};
  }
  std::ifstream in(path, std::ios::binary);
  std::string text(MaxSlotFile + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (!in.eof() && !in) {
    problems.push_back("slot file " + FitForTile(path) + " cannot be read");
  } else if (text.size() > MaxSlotFile) {
    problems.push_back("slot file " + FitForTile(path) + " is too long");
    text.clear();
  }
  return ParseSlotRules(text, '\n', &problems);
}

void TStationSettings::SaveScanned(TIniFile& ini, const TRunIdentity& identity) {
  // A file that never held them does not gain empty keys; [RESULTS] is left as a person wrote it.
  for (const auto& [key, value] :
       {std::pair{OperatorKey, &identity.Operator}, std::pair{OrderKey, &identity.Order}})
    if (!value->empty() || ini.ValueExists(Section, key)) ini.WriteString(Section, key, *value);
}

void TStationSettings::Save(TIniFile& ini) const {
  ini.WriteString(Section, "Job", JobName(Job));
  ini.WriteInteger(Section, "Power", PowerIndex);
  ini.WriteInteger(Section, "PassSound", PassSound ? 1 : 0);
  ini.WriteInteger(Section, "FailSound", FailSound ? 1 : 0);
  ini.WriteString(Section, "Watch", Watch);
  ini.WriteInteger(Section, "Watching", Watching ? 1 : 0);
  SaveScanned(ini, Identity);
  // The slot file is the user's own; without one, the slots learned are kept so their names and
  // order stay from one start to the next.
  if (SlotFile.empty()) ini.WriteString(Section, "Slots", SlotRulesText(Slots));
}

}  // namespace kiv::station
