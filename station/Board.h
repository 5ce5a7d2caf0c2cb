#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "DayCounts.h"
#include "Lane.h"
#include "RunSettings.h"
#include "Slots.h"
#include "StationTexts.h"

namespace kiv {
class TIniFile;
}

namespace kiv::station {

// A failing pin as a tile shows it: its first failing reading against the window it missed, in
// centivolts, or without a reading its label alone.
struct TFailingPin {
  std::string Line;   // "SCK"
  std::string Label;  // the pin's own label, for a pin judged without a reading of its own
  std::optional<int> Centivolts;
  int Low = 0, High = 0;
  bool operator==(const TFailingPin&) const = default;
};

// One slot as the station window shows it. The tile belongs to its slot, not to the programmer:
// it stays in its place when the programmer is unplugged, and keeps the last verdict (dimmed)
// until the next programmer arrives.
struct TTile {
  std::string Slot;      // the slot's name, "Slot 3"
  std::string Port;      // the programmer's port, or the last one's while the slot is empty
  bool Present = false;  // a programmer is plugged in
  std::string Serial;    // "---" until the programmer names itself
  std::string Job;
  std::string Step;  // the run's current status text
  int Percent = 0;   // how far the job has come
  bool Running = false;
  std::optional<TLaneVerdict> Verdict;
  // FAIL: every failing pin's reading against its window.
  std::vector<TFailingPin> FailingPins;
  std::string FailureText;                  // with ERROR, as the dialog shows it
  std::optional<std::string> FailureCause;  // with ERROR, the port's cause in words
  // The run was stopped before its end (the station stopped, the program was ended).
  bool Interrupted = false;
  // Recording was required and the run was kept nowhere (its record says so); the verdict stands
  // as it is.
  bool NotRecorded = false;
  // The verdict is from before the station started (UTC milliseconds of its job's start): the
  // programmer plugged in passed then, and is not run again unless the operator asks.
  std::optional<std::int64_t> EarlierMs;
  // The slot's port is away, and why ("remote port 10.1.2.3:4001 cannot be reached (Error:
  // 111)"): a slot on a serial server that does not answer. Gone with the next programmer.
  std::optional<std::string> Away;
  // The verdict is the last programmer's, which has gone, or one from before the start.
  bool Dimmed() const { return Verdict && (!Present || EarlierMs); }
};

// The tiles of the station window, one per slot, fed with the lanes' events in the order they
// came, and the day's figures, counted as each verdict is shown.
class TBoard {
 public:
  explicit TBoard(TCountSource& counts, std::vector<TSlotRule> slots = {});

  // Applies the event; returns the index of the tile it changed (a new slot's tile is appended),
  // or -1 when no tile changed.
  int Apply(const TLaneEvent& e);
  const std::vector<TTile>& Tiles() const { return Items; }
  // The tile of a port plugged in now, or -1.
  int IndexOf(const std::string& port) const;
  // The slots in their order, those learned as programmers came included.
  const std::vector<TSlotRule>& Slots() const { return Places.All(); }
  // Jobs that passed before the start, on ports the station leaves alone at their first plug:
  // their tiles show that verdict, dimmed, when they are plugged. An unplug forgets it.
  void Remember(const std::vector<TLastJob>& passed);
  // Stopped, the board shows that nothing is being watched.
  void SetWatching(bool watching) { Watch = watching; }
  bool Watching() const { return Watch; }
  TDayCounts Counts() const { return Counter.Today(); }

 private:
  struct TLaneState {
    TJob Job = TJob::Test;
    int PinsDone = 0;
    int ProgressMax = 0;
  };
  std::size_t TileAt(const std::string& place);
  int TileFor(const TLaneEvent& e);
  void Told(TTile& t, TLaneState& s, const TRunEvent& e);

  TCountSource& Counter;
  TSlots Places;
  std::vector<TTile> Items;
  std::vector<TLaneState> States;               // one per tile
  std::map<std::string, std::size_t> PortTile;  // ports plugged in now
  std::map<std::string, TLastJob> Earlier;      // by port, until it is plugged or unplugged
  bool Watch = true;
};

// What a tile says under FAIL: each failing pin's first failing reading against its window.
std::vector<TFailingPin> FailingReadings(const TLaneResult& r);
// "VCC 4.10 V, allowed 3.10-3.50 V" in the language.
std::string FailingPinText(const TFailingPin& pin, TLanguage language);

// The lines under a tile's verdict, at most `budget` of them: FAIL its failing readings, ERROR
// the failure in words and the port's cause (without the port's name, which the slot tells).
// Too many: a failure text loses its middle lines (the translation) first, a list of pins its
// tail, which a last line counts.
std::vector<std::string> TileDetails(const TTile& t, std::size_t budget,
                                     TLanguage language = TLanguage::English);

// How the tiles share the window: the grid that gives them the largest size at the shape of a
// tile, and the letter sizes that fit them.
struct TTileGrid {
  int Columns = 1, Rows = 1;
  int Width = 0, Height = 0;  // of one tile, in pixels
  int NamePx = 34, VerdictPx = 72, TextPx = 18;
  std::size_t DetailLines = 5;  // lines under the verdict, the instruction not counted
};
TTileGrid GridFor(int tiles, int width, int height, int spacing);

// The station window's settings, in a section of their own in the workbench's settings file.
// The language of the station's own texts as the settings name it ([STATION] Language=en, de or
// zh); English where none is named. A name that is no language adds a line to problems.
TLanguage StationLanguage(const TIniFile& ini, std::vector<std::string>* problems = nullptr);

// The rules of a slot file (one NAME = PATTERN a line, '#' starts a comment); what is wrong with
// it is said in problems, and a file that is no regular file, cannot be read or is too long
// gives no rules.
std::vector<TSlotRule> ReadSlotFile(const std::string& path, std::vector<std::string>& problems);

struct TStationSettings {
  TJob Job = TJob::Test;
  int PowerIndex = 0;
  bool PassSound = true;  // a short high tone when a run passes
  bool FailSound = true;  // a low double tone when it fails or ends in an error
  std::string Watch;      // empty: the platform's default
  bool Watching = false;  // watching when the window closed: watch again at start
  // Shown under FAIL and under ERROR ("Put it in the red box"); ErrorInstruction empty: the same.
  std::string Instruction;
  std::string ErrorInstruction;
  // The slots: from the slot file when one is named (one NAME = PATTERN a line), else from the
  // setting, where the slots learned as programmers came are kept too.
  std::string SlotFile;
  std::vector<TSlotRule> Slots;
  // Written by hand: 0 runs every programmer found plugged in at the start, also one whose last
  // run today on this station passed with the same job, limits and image.
  bool KeepEarlierPass = true;
  // The language of the station's own texts (Language=en, de or zh).
  TLanguage Language = TLanguage::English;
  std::vector<std::string> Problems;  // what could not be read, for the window to say
  // The limits, image and downgrade policy of [RUN], as the workbench window takes them too;
  // while its Problem is set the station does not watch.
  TRunSettings Run;
  // Who runs, where and for what: the station's name from [RESULTS] Station; the operator and the
  // order as the window's fields last took them ([STATION] Operator, Order), else as a person
  // wrote them in [RESULTS].
  TRunIdentity Identity;

  static constexpr const char* Section = "STATION";
  void Load(const TIniFile& ini);
  void Save(TIniFile& ini) const;
  // Keeps what the fields took, in this section alone.
  static void SaveScanned(TIniFile& ini, const TRunIdentity& identity);
};

}  // namespace kiv::station
