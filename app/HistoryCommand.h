#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Outcome.h"
#include "RunRecorder.h"

namespace kiv::cli {

// kivprog's side of the store of results.

// "history ..." or "report ...": the arguments without the program's name; returns the exit
// status (0, 2 when the store cannot be read, 64 for bad usage).
int HistoryCommand(const std::vector<std::string>& args);
bool IsHistoryCommand(const std::string& command);

// Where kivprog records and reads: --db's value when given (empty: recording off), else the
// setting [RESULTS] Database of the settings file, else the file Kiv-Results.db beside it.
// settingsFile empty: the workbench's settings file, found by the rule of the program folder
// for Kiv_Tool_ beside this executable.
std::string ResultsLocation(const std::optional<std::string>& dbOption,
                            const std::string& settingsFile = {});

// Who runs, where and for what: what the options gave, its empty parts from the settings
// ([RESULTS] Station, Operator, Order) of the file ResultsLocation reads. A station named nowhere
// stays empty: the records then name this host. A value of the settings that names nobody is left
// out, with a line in problems.
TRunIdentity RunIdentity(TRunIdentity given, const std::string& settingsFile = {},
                         std::vector<std::string>* problems = nullptr);

// Whether a report written to target would land on the store of results at location: the SQLite
// file itself or one SQLite keeps beside it (its write-ahead log, shared memory or journal), told
// by file identity where the file is there and by its resolved place where it is not. Never for
// standard output ("-") nor a database on a server.
bool IsTheStore(const std::string& target, const std::string& location);

// The keeper of every run this process makes, where ResultsLocation says, on a thread of its own
// with one connection; a run that could not be kept is said through say and changes nothing
// else. Destroying it waits (bounded) for the runs handed over. nullptr: recording is off.
// With a PostgreSQL store, runs go first to the spool beside the settings file and are forwarded
// from there.
std::unique_ptr<TRunRecorder> MakeRunKeeper(const std::optional<std::string>& dbOption,
                                            std::function<void(const std::string&)> say);

// The spool beside the workbench's settings file.
std::string SpoolLocation();
// Whether every run must be kept: the option, or [RESULTS] RequireRecord in the settings.
bool RecordRequired(bool option);

// "sync ...": forwards what waits in the spool; 0 when nothing waits afterwards, 2 when some
// does, 64 for bad usage.
int SyncCommand(const std::vector<std::string>& args);

}  // namespace kiv::cli
