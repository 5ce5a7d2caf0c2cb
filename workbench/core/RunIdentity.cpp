#include "RunIdentity.h"

#include <utility>

namespace kiv {

TRunIdentity IdentityFrom(const TIniFile& settings, TRunIdentity given,
                          std::vector<std::string>* problems) {
  for (const auto& [key, value] :
       {std::pair{StationKey, &given.Station}, std::pair{OperatorKey, &given.Operator},
        std::pair{OrderKey, &given.Order}}) {
    if (!value->empty()) continue;
    const std::string set(Trim(settings.ReadString(ResultsSection, key, "")));
    if (const auto why = IdentityValueProblem(set)) {
      if (problems)
        problems->push_back("[" + std::string(ResultsSection) + "] " + key + " " + *why +
                            "; left out");
      continue;
    }
    *value = set;
  }
  return given;
}

}  // namespace kiv
