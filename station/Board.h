#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Lane.h"

namespace kiv {
class TIniFile;
}

namespace kiv::station {

// One lane as the station window shows it.
struct TTile {
  std::string Port;
  std::string Serial;  // "---" until the programmer names itself
  std::string Job;
  std::string Step;  // the run's current status text
  int Percent = 0;   // how far the job has come
  std::optional<TLaneVerdict> Verdict;
  std::vector<std::string> FailingPins;     // with FAIL
  std::string FailureText;                  // with ERROR, as the dialog shows it
  std::optional<std::string> FailureCause;  // with ERROR, the port's cause in words
};

// The tiles of the station window, fed with the lanes' events in the order they came. A tile is
// made when its port is plugged in (or its lane starts) and goes when the port is unplugged; the
// verdict stays until then.
class TBoard {
 public:
  // Applies the event; returns the index of the tile it changed, or -1 when a tile went away or
  // nothing changed.
  int Apply(const TLaneEvent& e);
  const std::vector<TTile>& Tiles() const { return Items; }
  int IndexOf(const std::string& port) const;

 private:
  TTile& TileFor(const std::string& port);
  void Told(TTile& t, std::size_t index, const TRunEvent& e);
  std::vector<TTile> Items;
  std::vector<TJob> Jobs;  // the job of each tile, for its progress
  std::vector<int> PinsDone;
  std::vector<int> ProgressMax;
};

// The station window's settings, in a section of their own in the workbench's settings file.
struct TStationSettings {
  TJob Job = TJob::Test;
  int PowerIndex = 0;
  bool Sound = true;      // a tone at the end of every run
  std::string Watch;      // empty: the platform's default
  bool Watching = false;  // watching when the window closed: watch again at start

  static constexpr const char* Section = "STATION";
  void Load(const TIniFile& ini);
  void Save(TIniFile& ini) const;
};

}  // namespace kiv::station
