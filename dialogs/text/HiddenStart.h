#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The hidden start option: one secret argument opens the debug log and drops a versioned copy of
// the program into the distribution folder, so a release is one start away from the build.
namespace kiv {

// Factory value of the access code; a setting with this default replaces it.
inline constexpr char kDefaultAccessCode[] = "4262315";

// args are the command-line arguments after the program's own name. Only a start with exactly
// one argument equal to the code counts, so an ordinary start with a port name or the like never
// opens the log by accident.
bool IsAccessCodeStart(const std::vector<std::string>& args, const std::string& accessCode);

// The copy's file name: the extension of exeFileName (the program's file name without folders)
// replaced by the firmware version's two digits, a 5 and ".exe"; "Kiv_Tool_.exe" and version 47
// give "Kiv_Tool_475.exe". A name without a dot keeps all its characters.
std::string DistributionName(const std::string& exeFileName, std::uint8_t version);

// Copies exePath to "dist/<distName>" relative to the current working directory, replacing a file
// of that name. Best effort on purpose: a missing "dist" folder simply means no copy, and neither
// outcome is reported.
void CopyToDistribution(const std::string& exePath, const std::string& distName) noexcept;

}  // namespace kiv
