#include "RunIdentity.h"

#include <utility>

namespace kiv {

TRunIdentity IdentityFrom(const TIniFile& settings, TRunIdentity given) {
  for (const auto& [key, value] :
       {std::pair{StationKey, &given.Station}, std::pair{OperatorKey, &given.Operator},
        std::pair{OrderKey, &given.Order}}) {
    if (!value->empty()) continue;
    const std::string set = settings.ReadString(ResultsSection, key, "");
    *value = std::string(Trim(set));
  }
  return given;
}

void SaveOperatorAndOrder(TIniFile& settings, const TRunIdentity& identity) {
  // A file that never named them does not gain empty keys.
  for (const auto& [key, value] :
       {std::pair{OperatorKey, &identity.Operator}, std::pair{OrderKey, &identity.Order}})
    if (!value->empty() || settings.ValueExists(ResultsSection, key))
      settings.WriteString(ResultsSection, key, *value);
}

}  // namespace kiv
