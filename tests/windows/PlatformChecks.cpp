// The Windows-only pieces that need no window, run where the Windows build runs (under Wine in
// CI): the upper-case mapping, the key state, the error tone, and the file work of the settings.
// No test framework is built for Windows here; each failed check prints a line, and the exit
// status counts them.
#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>

#include "ErrorTone.h"
#include "FileSystem.h"
#include "IniFile.h"
#include "LeftShift.h"
#include "ProgramFolder.h"
#include "StrNatComp.h"
#include "UpperCase.h"
#include "UpperCaseCases.h"

using namespace kiv;

namespace {

int Failures = 0;

void Check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++Failures;
}

// Files and folders in the folder, "." and ".." not counted.
int EntriesIn(const std::string& folder) {
  WIN32_FIND_DATAA found;
  const HANDLE h = FindFirstFileA((folder + "\\*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return 0;
  int n = 0;
  do {
    const std::string name = found.cFileName;
    if (name != "." && name != "..") ++n;
  } while (FindNextFileA(h, &found));
  FindClose(h);
  return n;
}

std::string TempFolder() {
  char path[MAX_PATH + 1] = {};
  GetTempPathA(MAX_PATH, path);
  std::string folder = std::string(path) + "kiv-checks-" + std::to_string(GetCurrentProcessId());
  CreateDirectoryA(folder.c_str(), nullptr);
  return folder;
}

}  // namespace

int main() {
  for (const auto& c : test::UpperCases)
    Check(UpperCase(c.Lower) == c.Upper, std::string("upper case: ") + c.What);
  Check(NaturalCompare(std::string("\xCF\x83\xCE\xB5\xCF\x81 2"),
                       std::string("\xCE\xA3\xCE\x95\xCE\xA1 2"), false) == 0,
        "port names compare by the system's upper case");

  const std::optional<bool> shift = LeftShiftDownBySystem();
  Check(shift.has_value() && !*shift, "left Shift read from the thread's key state, not held");
  Check(SoundErrorTone(), "critical-stop tone");

  const std::string dir = TempFolder();
  const std::string file = dir + "\\sub\\folder\\Kiv-Tool.ini";
  {
    TIniFile ini(file);
    ini.WriteString("CONFIG", "ComPort", "COM7");
    Check(ini.UpdateFile(), "first save creates the folders");
  }
  Check(files::ReadWhole(file) == "[CONFIG]\r\nComPort=COM7\r\n", "new file has Windows line ends");
  {
    TIniFile ini(file);
    ini.WriteInteger("CONFIG", "Power", 1);
    Check(ini.UpdateFile(), "replace an existing file");
  }
  Check(files::ReadWhole(file) == "[CONFIG]\r\nComPort=COM7\r\nPower=1\r\n", "replaced whole");
  Check(EntriesIn(dir + "\\sub\\folder") == 1, "no temporary file left");
  Check(files::ReplaceWhole(dir + "\\sub", "x") == std::optional<std::string>("is a folder"),
        "a folder is not replaced");
  SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_READONLY);
  {
    TIniFile ini(file);
    ini.WriteInteger("CONFIG", "Power", 0);
    Check(!ini.UpdateFile() && files::IsReadOnly(file), "a read-only file is left alone");
  }
  SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_NORMAL);

  Check(files::FolderWritable(dir), "temporary folder writable");
  Check(!files::FolderWritable(dir + "\\missing"), "missing folder not writable");
  const std::optional<std::string> config = files::UserConfigFolder();
  Check(config && !config->empty(), "user's application data folder: " + config.value_or("none"));
  Check(ProgramFolder(dir + "\\Kiv_Tool_.exe") == dir, "writable folder keeps the settings beside");
  Check(ProgramFolder(dir + "\\Kiv_Tool_.exe", [](const std::string&) { return false; }) ==
            config.value_or("") + "\\Kiv_Tool_",
        "elsewhere the application data folder, named after the program");

  DeleteFileA(file.c_str());
  RemoveDirectoryA((dir + "\\sub\\folder").c_str());
  RemoveDirectoryA((dir + "\\sub").c_str());
  RemoveDirectoryA(dir.c_str());
  std::printf("%d failed\n", Failures);
  return Failures == 0 ? 0 : 1;
}
