#include "IniFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "TempDir.h"

namespace kiv {
namespace {

using test::ReadText;
using test::TTempDir;
using test::WriteText;

const std::string Sample =
    "; written by hand\n"
    "[config]\n"
    "  comport = com3 \n"
    "Power=1\n"
    "POWER=0\n"
    "a line without an equals sign\n"
    "Quoted=\"  spaced  \"\n"
    "Half=\"open\n"
    "[Other]\n"
    "ComPort=COM9\n"
    "[CONFIG]\n"
    "Late=1\n"
    "[Main]\n"
    "NormPos(1920x1080)=1,2,3,4\n"
    "NormPos=5,6,7,8\n";

TEST(IniFile, FindsLikeWindows) {
  TTempDir dir;
  WriteText(dir / "a.ini", Sample);
  const TIniFile ini(dir / "a.ini");
  struct Case {
    const char* Section;
    const char* Key;
    std::optional<std::string> Value;
  };
  const Case cases[] = {
      {"CONFIG", "ComPort", "com3"},       // both found without regard to case, value trimmed
      {"Config", "POWER", "1"},            // the first of two keys wins
      {"CONFIG", "Late", std::nullopt},    // the first of two sections wins
      {"Other", "ComPort", "COM9"},        // keys belong to their section
      {"CONFIG", "Quoted", "  spaced  "},  // matching quotes are taken off
      {"CONFIG", "Half", "\"open"},        // a lone quote stays
      {"CONFIG", "a line without an equals sign", std::nullopt},
      {"Main", "normpos(1920X1080)", "1,2,3,4"},
      {"Main", "NormPos", "5,6,7,8"},
      {"Missing", "ComPort", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ini.Find(c.Section, c.Key), c.Value) << c.Section << "/" << c.Key;
}

TEST(IniFile, ReadsIntegers) {
  TTempDir dir;
  WriteText(dir / "a.ini",
            "[S]\nOne=1\nSpaced= 12 \nMinus=-1\nPlus=+2\nEmpty=\nWord=abc\nFraction=1.5\n"
            "Hex=0x10\nHuge=99999999999\nTrailing=3x\n");
  const TIniFile ini(dir / "a.ini");
  const std::pair<const char*, int> cases[] = {
      {"One", 1},      {"Spaced", 12}, {"Minus", -1}, {"Plus", 2},     {"Empty", 7},   {"Word", 7},
      {"Fraction", 7}, {"Hex", 7},     {"Huge", 7},   {"Trailing", 7}, {"Missing", 7},
  };
  for (const auto& [key, expected] : cases)
    EXPECT_EQ(ini.ReadInteger("S", key, 7), expected) << key;
}

TEST(IniFile, WritesInPlaceAndKeepsTheRest) {
  TTempDir dir;
  WriteText(dir / "a.ini",
            "; tool settings\r\n[CONFIG]\r\ncomport=COM1\r\nForeign=keep me\r\n\r\n"
            "[Other]\r\nX=1\r\n; trailing comment\r\n");
  TIniFile ini(dir / "a.ini");
  ini.WriteString("CONFIG", "ComPort", "COM4");  // existing key: its spelling and place stay
  ini.WriteInteger("config", "Power", -1);       // new key: end of the section, before the gap
  ini.WriteString("Main", "NormPos(1920x1080)", "1,2,3,4");  // new section at the end
  EXPECT_EQ(ini.Text(),
            "; tool settings\r\n[CONFIG]\r\ncomport=COM4\r\nForeign=keep me\r\nPower=-1\r\n\r\n"
            "[Other]\r\nX=1\r\n; trailing comment\r\n\r\n"
            "[Main]\r\nNormPos(1920x1080)=1,2,3,4\r\n");
}

TEST(IniFile, CreatesAMissingFile) {
  TTempDir dir;
  TIniFile ini(dir / "Kiv-Tool.ini");
  EXPECT_FALSE(ini.Find("CONFIG", "ComPort"));
  ini.WriteString("CONFIG", "ComPort", "COM3");
  ini.WriteInteger("CONFIG", "Power", 0);
  ASSERT_TRUE(ini.UpdateFile());
  EXPECT_EQ(ReadText(dir / "Kiv-Tool.ini"), "[CONFIG]\nComPort=COM3\nPower=0\n");
}

TEST(IniFile, ReplacesTheFileInOneStep) {
  TTempDir dir;
  const std::string file = dir / "Kiv-Tool.ini";
  WriteText(file, "[CONFIG]\nPower=0\n");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  // A second name for the old file: a rename leaves it untouched, writing in place would not.
  ASSERT_EQ(::link(file.c_str(), (dir / "old").c_str()), 0);

  TIniFile ini(file);
  ini.WriteInteger("CONFIG", "Power", 1);
  ASSERT_TRUE(ini.UpdateFile());

  EXPECT_EQ(ReadText(file), "[CONFIG]\nPower=1\n");
  EXPECT_EQ(ReadText(dir / "old"), "[CONFIG]\nPower=0\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Kiv-Tool.ini", "old"}));
}

TEST(IniFile, ReadOnlyFileIsReadButNeverWritten) {
  TTempDir dir;
  const std::string file = dir / "Kiv-Tool.ini";
  WriteText(file, "[CONFIG]\nComPort=COM7\n");
  ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  TIniFile ini(file);
  EXPECT_EQ(ini.ReadString("CONFIG", "ComPort", ""), "COM7");
  ini.WriteString("CONFIG", "ComPort", "COM1");
  EXPECT_FALSE(ini.UpdateFile());
  EXPECT_EQ(ReadText(file), "[CONFIG]\nComPort=COM7\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path),
                          std::filesystem::directory_iterator()),
            1);
}

// Only a regular file is a settings file. Anything else under its name reads as missing, at once,
// and is left exactly as it was when the program ends.
TEST(IniFile, WhatIsNoRegularFileReadsAsMissingAndIsLeftAlone) {
  TTempDir dir;
  WriteText(dir / "real.ini", "[CONFIG]\nComPort=COM7\n");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((dir / "fifo").c_str(), (dir / "to-fifo").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", (dir / "to-null").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "real.ini").c_str(), (dir / "to-real").c_str()), 0);
  {
    // Sparse, so the test stays small on disk: one byte past eight mebibytes.
    WriteText(dir / "huge.ini", "[CONFIG]\nComPort=COM7\n");
    std::filesystem::resize_file(dir / "huge.ini", (std::uintmax_t{8} << 20) + 1);
  }
  const struct {
    const char* Name;
    bool Read;   // its ComPort is found
    bool Wrote;  // UpdateFile writes
  } cases[] = {
      {"fifo", false, false},     {"to-fifo", false, false}, {"to-null", false, false},
      {"huge.ini", false, false}, {"to-real", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto before = std::filesystem::symlink_status(dir.Path / c.Name).type();
    // A FIFO nobody writes to would block a blocking open or read for ever.
    TIniFile ini(dir / c.Name);
    EXPECT_EQ(ini.ReadString("CONFIG", "ComPort", "none"), c.Read ? "COM7" : "none");
    ini.WriteString("CONFIG", "Power", "1");
    EXPECT_EQ(ini.UpdateFile(), c.Wrote);
    if (!c.Wrote) {
      EXPECT_EQ(std::filesystem::symlink_status(dir.Path / c.Name).type(), before);
    }
  }
  EXPECT_EQ(std::filesystem::file_size(dir.Path / "huge.ini"), (std::uintmax_t{8} << 20) + 1);
  EXPECT_TRUE(std::filesystem::is_fifo(dir.Path / "fifo"));
  // The link stays a link; the file it leads to is the settings file.
  EXPECT_TRUE(std::filesystem::is_symlink(dir.Path / "to-real"));
  EXPECT_EQ(ReadText(dir / "real.ini"), "[CONFIG]\nComPort=COM7\nPower=1\n");
}

TEST(IniFile, UnwritableFolderFailsSilently) {
  TTempDir dir;
  WriteText(dir / "plain-file", "");
  // A folder that cannot be written to, whoever runs the test: the path leads through a file.
  TIniFile through(dir / "plain-file/Kiv-Tool.ini");
  through.WriteInteger("CONFIG", "Power", 1);
  EXPECT_FALSE(through.UpdateFile());

  if (::geteuid() != 0) {  // root writes into any folder
    std::filesystem::create_directory(dir.Path / "locked");
    ASSERT_EQ(::chmod((dir / "locked").c_str(), 0555), 0);
    TIniFile locked(dir / "locked/Kiv-Tool.ini");
    locked.WriteInteger("CONFIG", "Power", 1);
    EXPECT_FALSE(locked.UpdateFile());
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path / "locked"));
  }
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

// Whatever the file holds, the program's own keys are read where they are and written back
// without touching a byte of anything else.
TEST(IniFile, BadFilesKeepWhatTheyHold) {
  std::string binary;
  std::uint32_t s = 12345;
  for (int i = 0; i < 2 * 1024 * 1024; ++i) {  // 2 MiB of noise, NULs and stray brackets included
    s = s * 1103515245 + 12345;
    binary.push_back(static_cast<char>(s >> 16));
  }
  const std::string head = "ComPort=COM7\nPower=1\n";  // keys before any section belong to none
  const std::string tail = "\n[CONFIG]\nPower=1\nPower=0\n";
  TTempDir dir;
  WriteText(dir / "bad.ini", head + binary + tail);

  TIniFile ini(dir / "bad.ini");
  EXPECT_EQ(ini.ReadString("CONFIG", "ComPort", "none"), "none");
  ini.WriteString("CONFIG", "ComPort", "COM3");
  ini.WriteInteger("CONFIG", "Power", 0);
  ASSERT_TRUE(ini.UpdateFile());

  const std::string written = ReadText(dir / "bad.ini");
  EXPECT_EQ(written.substr(0, head.size() + binary.size()), head + binary);
  const TIniFile again(dir / "bad.ini");
  EXPECT_EQ(again.ReadString("CONFIG", "ComPort", ""), "COM3");
  EXPECT_EQ(again.ReadInteger("CONFIG", "Power", -5), 0);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path),
                          std::filesystem::directory_iterator()),
            1);  // no temporary file left behind
}

}  // namespace
}  // namespace kiv
