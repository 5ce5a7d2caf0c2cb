// kivprog without the store of results: a build whose toolchain has neither SQLite nor
// PostgreSQL's client library. Runs go on as ever; asking for the store says why it is not there.
#include <iostream>

#include "HistoryCommand.h"

namespace kiv::cli {

namespace {

constexpr const char* NotBuilt = "the store of results is not part of this build of kivprog";

}  // namespace

bool IsHistoryCommand(const std::string& command) {
  return command == "history" || command == "report";
}

int HistoryCommand(const std::vector<std::string>&) {
  std::cerr << "kivprog: " << NotBuilt << "\n";
  return 2;
}

std::string ResultsLocation(const std::optional<std::string>& dbOption) {
  return dbOption.value_or(std::string());
}

std::string SpoolLocation() {
  return {};
}

int SyncCommand(const std::vector<std::string>&) {
  std::cerr << "kivprog: " << NotBuilt << "\n";
  return 2;
}

// No store here to write over.
bool IsTheStore(const std::string&, const std::string&) {
  return false;
}

}  // namespace kiv::cli
