#pragma once

#include <string>
#include <vector>

#include "IniFile.h"
#include "Outcome.h"

namespace kiv {

// The settings file's section of the store of results, which also says who runs, where and for
// what: [RESULTS] Station=, Operator=, Order=. Those are written by a person; the station window
// keeps what its fields last scanned under keys of its own, so a scan at the station never names
// the operator of a command-line run on the same PC.
inline constexpr const char* ResultsSection = "RESULTS";
inline constexpr const char* StationKey = "Station";
inline constexpr const char* OperatorKey = "Operator";
inline constexpr const char* OrderKey = "Order";

// What was given (options, the station window's fields), its empty parts taken from the settings,
// blanks around a value left out. A station named nowhere stays empty: the record then names this
// host. A value of the settings that cannot name anybody is left out, and problems (when given)
// gets one line for it.
TRunIdentity IdentityFrom(const TIniFile& settings, TRunIdentity given = {},
                          std::vector<std::string>* problems = nullptr);

}  // namespace kiv
