#include "ProgramFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "FileSystem.h"
#include "IniFile.h"
#include "TempDir.h"

namespace kiv {
namespace {

using test::TTempDir;
using test::WriteText;

// Sets or removes an environment variable for one test and puts it back afterwards.
class TEnv {
 public:
  TEnv(const char* name, const char* value) : Name(name) {
    if (const char* old = std::getenv(name)) Old = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~TEnv() {
    if (Old)
      ::setenv(Name, Old->c_str(), 1);
    else
      ::unsetenv(Name);
  }

 private:
  const char* Name;
  std::optional<std::string> Old;
};

const auto Writable = [](const std::string&) { return true; };
const auto ReadOnly = [](const std::string&) { return false; };

TEST(ProgramFolder, FollowsTheRule) {
  TTempDir dir;
  const std::string exe = dir / "Kiv_Tool_";
  TTempDir portable;
  WriteText(portable / "Kiv-Tool.ini", "[CONFIG]\n");

  struct TCase {
    const char* What;
    std::string Exe;
    bool FolderWritable;
    const char* Xdg;
    const char* Home;
    std::string Expected;
  };
  const TCase cases[] = {
      {"writable folder", exe, true, "/cfg", "/home/u", dir.Path.string()},
      {"settings already beside", portable / "Kiv_Tool_", false, "/cfg", "/home/u",
       portable.Path.string()},
      {"installed, XDG_CONFIG_HOME", exe, false, "/cfg", "/home/u", "/cfg/Kiv_Tool_"},
      {"installed, no XDG_CONFIG_HOME", exe, false, nullptr, "/home/u",
       "/home/u/.config/Kiv_Tool_"},
      {"installed, empty XDG_CONFIG_HOME", exe, false, "", "/home/u/", "/home/u/.config/Kiv_Tool_"},
      {"installed, relative XDG_CONFIG_HOME", exe, false, "cfg", "/home/u",
       "/home/u/.config/Kiv_Tool_"},
      {"folder named after the executable", "/opt/kiv/Other.exe", false, "/cfg", "/home/u",
       "/cfg/Other"},
  };
  for (const TCase& c : cases) {
    const TEnv xdg("XDG_CONFIG_HOME", c.Xdg);
    const TEnv home("HOME", c.Home);
    EXPECT_EQ(ProgramFolder(c.Exe, c.FolderWritable ? +Writable : +ReadOnly), c.Expected) << c.What;
  }
}

TEST(ProgramFolder, WritableFolderKeepsTheSettingsBeside) {
  TTempDir dir;
  EXPECT_TRUE(files::FolderWritable(dir.Path.string()));
  EXPECT_EQ(SettingsFilePath(dir / "Kiv_Tool_"), dir / "Kiv-Tool.ini");
}

// Judged by the folder's mode and by where the system installs programs, also for root, whom
// access() lets write anywhere: an installed copy run by root keeps nothing in /usr/bin.
TEST(ProgramFolder, ReadOnlyAndSystemFoldersAreNoPlaceForOwnFiles) {
  TTempDir dir;
  const std::string locked = dir / "locked";
  std::filesystem::create_directory(locked);
  ::chmod(locked.c_str(), 0555);
  EXPECT_FALSE(files::FolderWritable(locked));
  for (const char* system : {"/usr/bin", "/usr/local/bin", "/bin"})
    EXPECT_FALSE(files::FolderWritable(system)) << system;
  const TEnv xdg("XDG_CONFIG_HOME", (dir / "config").c_str());
  EXPECT_EQ(ProgramFolder("/usr/bin/Kiv_Tool_"), dir / "config/Kiv_Tool_");
  EXPECT_EQ(ProgramFolder(locked + "/Kiv_Tool_"), dir / "config/Kiv_Tool_");
  ::chmod(locked.c_str(), 0755);
}

TEST(ProgramFolder, FirstSaveCreatesThePrivateFolder) {
  TTempDir dir;
  const TEnv xdg("XDG_CONFIG_HOME", (dir / "config").c_str());
  const std::string folder = ProgramFolder("/usr/bin/Kiv_Tool_", ReadOnly);
  ASSERT_EQ(folder, dir / "config/Kiv_Tool_");
  TIniFile ini(folder + "/Kiv-Tool.ini");
  ini.WriteString("CONFIG", "ComPort", "COM3");
  ASSERT_TRUE(ini.UpdateFile());
  EXPECT_EQ(test::ReadText(folder + "/Kiv-Tool.ini"), "[CONFIG]\nComPort=COM3\n");
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Read back from there by the next start.
  EXPECT_EQ(TIniFile(folder + "/Kiv-Tool.ini").ReadString("CONFIG", "ComPort", ""), "COM3");
}

}  // namespace
}  // namespace kiv
