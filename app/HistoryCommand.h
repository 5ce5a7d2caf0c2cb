#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kiv::cli {

// kivprog's side of the store of results.

// "history ..." or "report ...": the arguments without the program's name; returns the exit
// status (0, 2 when the store cannot be read, 64 for bad usage).
int HistoryCommand(const std::vector<std::string>& args);
bool IsHistoryCommand(const std::string& command);

// Where kivprog reads: --db's value when given, else where the workbench's settings keep runs
// (StoreLocation, MakePipeline.h).
std::string ResultsLocation(const std::optional<std::string>& dbOption);

// Whether a report written to target would land on the store of results at location: the SQLite
// file itself or one SQLite keeps beside it (its write-ahead log, shared memory or journal), told
// by file identity where the file is there and by its resolved place where it is not. Never for
// standard output ("-") nor a database on a server.
bool IsTheStore(const std::string& target, const std::string& location);

// The spool beside the workbench's settings file.
std::string SpoolLocation();

// "sync ...": forwards what waits in the spool; 0 when nothing waits afterwards, 2 when some
// does, 64 for bad usage.
int SyncCommand(const std::vector<std::string>& args);

}  // namespace kiv::cli
