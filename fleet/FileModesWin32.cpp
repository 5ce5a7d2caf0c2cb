// Windows keeps who may read or change a file in its access lists, not in modes; the Windows
// build neither signs nor verifies (no libsodium), so no key file's access is judged here.

#include <fstream>

#include "FileModes.h"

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
  std::ofstream out(std::u8string(path.begin(), path.end()), std::ios::binary);
  if (!out) return std::string("cannot be written");
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) return std::string("cannot be written");
  return std::nullopt;
}

}  // namespace kiv::fleet
