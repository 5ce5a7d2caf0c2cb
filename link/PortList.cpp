#include "PortList.h"

#include <algorithm>
#include <cctype>

namespace kiv {

namespace {

std::string Folded(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Names equal but for case keep a fixed order among themselves.
void SortIgnoringCase(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const std::string fa = Folded(a), fb = Folded(b);
    return fa != fb ? fa < fb : a < b;
  });
}

}  // namespace kiv
