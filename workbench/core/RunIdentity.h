#pragma once

#include "IniFile.h"
#include "Outcome.h"

namespace kiv {

// The settings file's section of the store of results, which also says who runs, where and for
// what: [RESULTS] Station=, Operator=, Order=.
inline constexpr const char* ResultsSection = "RESULTS";
inline constexpr const char* StationKey = "Station";
inline constexpr const char* OperatorKey = "Operator";
inline constexpr const char* OrderKey = "Order";

// What was given (options, the station window's fields), its empty parts taken from the settings,
// blanks around a value left out. A station named nowhere stays empty: the record then names this
// host.
TRunIdentity IdentityFrom(const TIniFile& settings, TRunIdentity given = {});

// Keeps the operator and the order, which the station window's fields change (the station's name
// is the settings' alone).
void SaveOperatorAndOrder(TIniFile& settings, const TRunIdentity& identity);

}  // namespace kiv
