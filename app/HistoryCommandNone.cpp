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

std::string ResultsLocation(const std::optional<std::string>& dbOption, const std::string&) {
  return dbOption.value_or(std::string());
}

// Without the store the settings file is not read here; the options alone say who runs.
TRunIdentity RunIdentity(TRunIdentity given, const std::string&, std::vector<std::string>*) {
  return given;
}

std::string SpoolLocation() {
  return {};
}

bool RecordRequired(bool option) {
  return option;
}

int SyncCommand(const std::vector<std::string>&) {
  std::cerr << "kivprog: " << NotBuilt << "\n";
  return 2;
}

// No store here to write over.
bool IsTheStore(const std::string&, const std::string&) {
  return false;
}

namespace {

// Keeps nothing, and says so for every run, so the technician learns that it is kept nowhere.
class TNoStore final : public TRunRecorder {
 public:
  explicit TNoStore(std::function<void(const std::string&)> say) : Say(std::move(say)) {}
  std::optional<std::string> Record(const TTestOutcome&) override { return Tell(); }
  std::optional<std::string> Record(const TUpdateOutcome&) override { return Tell(); }

 private:
  std::optional<std::string> Tell() {
    if (Say) Say(std::string("run not recorded: ") + NotBuilt);
    return std::nullopt;
  }
  std::function<void(const std::string&)> Say;
};

}  // namespace

// --db '' turns recording off.
std::unique_ptr<TRunRecorder> MakeRunKeeper(const std::optional<std::string>& dbOption,
                                            std::function<void(const std::string&)> say) {
  if (dbOption && dbOption->empty()) return nullptr;
  return std::make_unique<TNoStore>(std::move(say));
}

}  // namespace kiv::cli
