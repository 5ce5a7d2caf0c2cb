// Windows keeps who may read or change a file in its access lists, not in modes; the Windows
// build neither signs nor verifies (no libsodium), so no key file's access is judged here.

#include <filesystem>

#include "FileModes.h"
#include "WholeFile.h"

namespace kiv::fleet {

std::optional<std::string> OthersMayChange(const std::string&) {
  return std::nullopt;
}
std::optional<std::string> OthersMayRead(const std::string&) {
  return std::nullopt;
}

std::optional<std::string> WritePrivateFile(const std::string&, std::string_view) {
  return std::string("keys are not made in this build");
}

std::optional<std::string> WriteNewFile(const std::string& path, std::string_view text) {
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::path(std::u8string(path.begin(), path.end())), ec))
    return std::string("is there already; it is left as it is");
  return files::ReplaceWhole(path, text);
}

}  // namespace kiv::fleet
