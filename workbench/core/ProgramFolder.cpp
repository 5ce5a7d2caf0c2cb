#include "ProgramFolder.h"

#include <filesystem>

#include "FileSystem.h"

namespace kiv {

namespace {

namespace fs = std::filesystem;

fs::path FromUtf8(const std::string& s) {
  return fs::path(std::u8string(s.begin(), s.end()));
}

std::string ToUtf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace

std::string ProgramFolder(const std::string& exePath,
                          const std::function<bool(const std::string& folder)>& writable) {
  const fs::path exe = FromUtf8(exePath);
  fs::path folder = exe.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  if (fs::exists(folder / SettingsFileName, ec) || writable(ToUtf8(folder))) return ToUtf8(folder);
  const auto config = files::UserConfigFolder();
  if (!config) return ToUtf8(folder);
  return ToUtf8(FromUtf8(*config) / exe.stem());
}

std::string ProgramFolder(const std::string& exePath) {
  return ProgramFolder(exePath, files::FolderWritable);
}

std::string SettingsFilePath(const std::string& exePath) {
  return ToUtf8(FromUtf8(ProgramFolder(exePath)) / SettingsFileName);
}

}  // namespace kiv
