#pragma once

// The station's own texts (its window, the panel, the console's station summary, the tiles) in
// the languages an operator can choose. A text is always a whole sentence or label of its
// language, its values put in at numbered places ({1}, {2}, ...), so that a language may order
// them as it needs; no text is ever made by joining two of them. The texts a programmer's run
// shows (its steps, failures and dialogs) are the run's own and are never translated.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::station {

enum class TLanguage { English, German, Chinese };
inline constexpr std::array AllLanguages{TLanguage::English, TLanguage::German, TLanguage::Chinese};

// "en", "de", "zh": the setting's and the panel's names of a language.
std::string_view LanguageCode(TLanguage language);
// The language a code names ("en", "de", "zh", in any case; "zh-CN" and "de-AT" too), or nullopt.
std::optional<TLanguage> LanguageNamed(std::string_view code);
// The language's own name for itself ("English", "Deutsch", "中文").
std::string_view LanguageName(TLanguage language);

enum class TStationText {
  // The station window's controls.
  StartWatching,
  StopWatching,
  JobCaption,
  SupplyCaption,
  OperatorCaption,
  OrderCaption,
  JobChoiceTest,
  JobChoiceUpdate,
  JobChoiceUpdateTest,
  PassTone,
  FailTone,
  ScanOrType,
  SerialPorts,
  Retest,
  // The window's lines and questions.
  SettingsProblem,     // {1} the problem
  NotWatchingBecause,  // {1} the reason
  OperatorNotTaken,    // {1} why the value was refused
  OrderNotTaken,       // {1} why the value was refused
  BacklogOne,          // {1} = 1
  BacklogMany,         // {1} runs
  StopWatchingTitle,
  StopWatchingOne,   // {1} = 1
  StopWatchingMany,  // {1} runs
  Today,             // {1} runs, {2} PASS, {3} FAIL, {4} ERROR, {5} first-pass yield
  WindowBundle,      // {1} the bundle run under
  // A tile.
  TileJobTest,
  TileJobUpdate,
  TileJobUpdateTest,
  TileNotWatching,
  TileEmpty,
  TileAway,        // {1} why, in words
  TileJobStep,     // {1} the job, {2} the run's step
  TileStopping,    // {1} the job
  TileDoneBefore,  // {1} the job, {2} the time (HH:MM)
  TileInterrupted,
  TileNotRecorded,    // {1} the verdict
  TileFailedReading,  // {1} the line, {2} the reading, {3} and {4} the window, in volts
  TileMorePins,       // {1} how many more
  // The console's station summary.
  SummaryTotals,  // {1} runs, {2} passed, {3} failed, {4} errors
  ColumnSerial,
  ColumnRuns,
  ColumnPassed,
  ColumnFailed,
  ColumnErrors,
  // The panel in the browser (the page's own texts; it shares the window's where they are alike).
  PanelTitle,
  PanelStationAway,
  PanelConnecting,
  PanelWatching,
  PanelStopped,
  PanelBundle,  // {1} the bundle
  PanelNoBundle,
  PanelBacklog,  // {1} runs waiting
  PanelRuns,
  PanelPassed,
  PanelFailed,
  PanelErrors,
  PanelFirstPassYield,
  PanelNoSerial,
  PanelEmpty,
  PanelRunning,
  PanelNotRecorded,
  PanelEarlier,
  PanelOperator,
  PanelOrder,
  PanelToken,
  PanelUnlock,
  PanelViewOnly,
  PanelSet,
  PanelRefused,
  PanelControlFailed,
  PanelDone,
  Count_
};

// The text in the language, with its values put in: {N} stands for values[N-1]; a value is put in
// as it is, never read for braces of its own.
std::string Say(TLanguage language, TStationText key, const std::vector<std::string>& values = {});
// The text as the catalogue holds it, its places unfilled.
std::string_view Phrase(TLanguage language, TStationText key);
// The key's name where texts leave the program (the panel's table): "startWatching", ...
std::string_view SayKey(TStationText key);
// Every key's name and text in the language, in the keys' order.
std::vector<std::pair<std::string_view, std::string_view>> Phrases(TLanguage language);

}  // namespace kiv::station
