// The one way a file is replaced: whole, in one step, through a link, never over what is no file.
#include "WholeFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "TempDir.h"

namespace kiv::files {
namespace {

using test::ReadText;
using test::TTempDir;
using test::WriteText;

std::vector<std::string> Names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WholeFile, ReplacedInOneStepWithItsPermissionsAndNothingLeftBeside) {
  TTempDir dir;
  const std::string file = dir / "image.bin";
  const std::string bytes("\x1B\0\xFF\r\n", 5);  // an image's bytes go as they are
  ASSERT_EQ(ReplaceWhole(file, bytes), std::nullopt);
  EXPECT_EQ(ReadText(file), bytes);

  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  // A second name for the old file, and a reader holding it: a rename leaves both the old
  // bytes, writing in place would not.
  ASSERT_EQ(::link(file.c_str(), (dir / "old").c_str()), 0);
  std::ifstream reader(file, std::ios::binary);
  ASSERT_EQ(ReplaceWhole(file, "new"), std::nullopt);
  EXPECT_EQ(ReadText(file), "new");
  EXPECT_EQ(ReadText(dir / "old"), bytes);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), bytes);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(Names(dir.Path), (std::vector<std::string>{"image.bin", "old"}));
}

// A settings file kept elsewhere and linked to stays linked: the file behind the link changes.
TEST(WholeFile, ALinkStaysAndTheFileItLeadsToIsReplaced) {
  TTempDir dir;
  std::filesystem::create_directory(dir.Path / "kept");
  std::filesystem::create_directory(dir.Path / "config");
  WriteText(dir / "kept/settings.ini", "old");
  std::filesystem::create_symlink("../kept/settings.ini", dir.Path / "config/settings.ini");
  ASSERT_EQ(ReplaceWhole(dir / "config/settings.ini", "new"), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_symlink(dir.Path / "config/settings.ini"));
  EXPECT_EQ(ReadText(dir / "kept/settings.ini"), "new");
  EXPECT_EQ(Names(dir.Path / "kept"), std::vector<std::string>{"settings.ini"});
  EXPECT_EQ(Names(dir.Path / "config"), std::vector<std::string>{"settings.ini"});
}

TEST(WholeFile, WhatIsNoFileIsRefusedAndLeftAsItIs) {
  TTempDir dir;
  std::filesystem::create_directory(dir.Path / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir.Path / "fifo", dir.Path / "to-fifo");
  WriteText(dir / "plain", "x");
  const struct {
    std::string Name;
    std::string Reason;
  } cases[] = {
      {dir / "folder", "is a folder"},
      {dir / "fifo", "is not a file"},
      {dir / "to-fifo", "is not a file"},
      {"/dev/null", "is not a file"},
      {dir / "missing/file", "No such file or directory"},
      {dir / "plain/file", "Not a directory"},
      {"", "no file name"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReplaceWhole(c.Name, "text"), c.Reason) << c.Name;
  EXPECT_EQ(Names(dir.Path), (std::vector<std::string>{"fifo", "folder", "plain", "to-fifo"}));
  EXPECT_TRUE(std::filesystem::is_fifo(dir.Path / "fifo"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path / "folder"));
  EXPECT_EQ(ReadText(dir / "plain"), "x");
}

}  // namespace
}  // namespace kiv::files
