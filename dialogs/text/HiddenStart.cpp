/*
 * Recognises the hidden start by its single argument, builds the release copy's file name from the
 * version and copies the program under it into "dist".
 */
#include "HiddenStart.h"

#include <filesystem>
#include <system_error>

namespace kiv {

bool IsAccessCodeStart(const std::vector<std::string>& args, const std::string& accessCode) {
  return args.size() == 1 && args.front() == accessCode;
}

std::string DistributionName(const std::string& exeFileName, std::uint8_t version) {
  // Version 7 gives "075.exe", as the tens digit is written even when zero; 123 gives three
  // digits, "1235.exe".
  const std::string ending =
      std::to_string(version / 10) + std::to_string(version % 10) + "5" + ".exe";
  // Only the last dot counts: "a.b.exe" keeps "a.b".
  const std::string::size_type dot = exeFileName.rfind('.');
  return (dot == std::string::npos ? exeFileName : exeFileName.substr(0, dot)) + ending;
}

void CopyToDistribution(const std::string& exePath, const std::string& distName) noexcept {
  try {
    // With an error_code, copy_file returns a failed copy's error instead of throwing.
    std::error_code ignored;
    std::filesystem::copy_file(std::filesystem::path(exePath),
                               std::filesystem::path("dist") / std::filesystem::path(distName),
                               std::filesystem::copy_options::overwrite_existing, ignored);
  } catch (...) {
    // Building the paths may still allocate; a start must not fail over a convenience copy.
  }
}

}  // namespace kiv
