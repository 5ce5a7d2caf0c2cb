/*
 * Checks the helpers behind a hidden start: building the distribution file name, recognising the
 * access code among the arguments, and copying the program into a dist folder. The first two are
 * pure functions run over tables. The copy tests use real files in a temporary working directory,
 * and expect a missing folder or source to be passed over without an exception.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "HiddenStart.h"

using namespace kiv;
namespace fs = std::filesystem;

TEST(HiddenStart, DistributionName) {
  struct Case {
    const char* File;
    int Version;
    const char* Name;
  };
  // The last extension is dropped, then come the version in decimal with at least two digits, a 5
  // and ".exe". Version 5 gives "05" + "5", so "055"; version 123 gives "1235". A trailing dot
  // counts as an empty extension.
  const Case cases[] = {
      {"Kiv_Tool_.exe", 47, "Kiv_Tool_475.exe"},
      {"tool", 47, "tool475.exe"},
      {"Kiv_Tool_.exe", 123, "Kiv_Tool_1235.exe"},
      {"Kiv_Tool_.exe", 5, "Kiv_Tool_055.exe"},
      {"Kiv_Tool_.exe", 0, "Kiv_Tool_005.exe"},
      {"Kiv_Tool_.exe", 255, "Kiv_Tool_2555.exe"},
      {"kiv.tool.EXE", 47, "kiv.tool475.exe"},  // only the last extension goes
      {"tool.", 47, "tool475.exe"},
      {"", 47, "475.exe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DistributionName(c.File, static_cast<std::uint8_t>(c.Version)), c.Name) << c.File;
  }
}

TEST(HiddenStart, AccessCode) {
  EXPECT_EQ(std::string(kDefaultAccessCode), "4262315");
  struct Case {
    std::vector<std::string> Args;
    bool Opens;
  };
  // Only a single argument that equals the code in full opens; an extra argument on either side, a
  // trailing space or a missing digit does not.
  const Case cases[] = {
      {{"4262315"}, true},          {{}, false},          {{"4262315", "COM3"}, false},
      {{"COM3", "4262315"}, false}, {{"4262316"}, false}, {{"4262315 "}, false},
      {{"426231"}, false},          {{""}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsAccessCodeStart(c.Args, kDefaultAccessCode), c.Opens)
        << c.Args.size() << " args, first " << (c.Args.empty() ? "-" : c.Args[0]);
  }
  // The code comes from the second parameter, and case matters.
  EXPECT_TRUE(IsAccessCodeStart({"abc"}, "abc"));
  EXPECT_FALSE(IsAccessCodeStart({"ABC"}, "abc"));
}

namespace {

// A file that cannot be opened reads as an empty string, so a missing copy fails the comparison
// too.
std::string Contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream closes at the end of the statement, so the text is in the file before the
// next step.
void Write(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// Runs each case in a fresh working directory, because the copy goes to a path relative to it.
class CopyToDistributionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Previous = fs::current_path();
    Work = fs::temp_directory_path() / ("kiv-dist-" + std::to_string(std::random_device{}()));
    fs::create_directories(Work / "bin");
    fs::current_path(Work);
    Program = Work / "bin" / "Kiv_Tool_.exe";
    Write(Program, "new program");
  }
  void TearDown() override {
    // Leave the directory before removing it; some platforms refuse to delete the current one.
    fs::current_path(Previous);
    fs::remove_all(Work);
  }
  fs::path Previous, Work, Program;
};

}  // namespace

TEST_F(CopyToDistributionTest, CopiesBelowTheWorkingDirectory) {
  fs::create_directory(Work / "dist");
  CopyToDistribution(Program.string(), "Kiv_Tool_475.exe");
  EXPECT_EQ(Contents(Work / "dist" / "Kiv_Tool_475.exe"), "new program");
}

TEST_F(CopyToDistributionTest, ReplacesAnExistingCopy) {
  fs::create_directory(Work / "dist");
  // Longer than the new content, so a copy that did not truncate would leave a tail behind.
  Write(Work / "dist" / "Kiv_Tool_475.exe", "an older build that was longer");
  CopyToDistribution(Program.string(), "Kiv_Tool_475.exe");
  EXPECT_EQ(Contents(Work / "dist" / "Kiv_Tool_475.exe"), "new program");
}

TEST_F(CopyToDistributionTest, WithoutDistFolderNothingHappens) {
  EXPECT_NO_THROW(CopyToDistribution(Program.string(), "Kiv_Tool_475.exe"));
  EXPECT_FALSE(fs::exists(Work / "dist"));
  // A dist folder beside the program would mean the path was taken from the program's location
  // instead of the working directory.
  EXPECT_FALSE(fs::exists(Work / "bin" / "dist"));
}

TEST_F(CopyToDistributionTest, MissingProgramFileNothingHappens) {
  fs::create_directory(Work / "dist");
  EXPECT_NO_THROW(CopyToDistribution((Work / "gone.exe").string(), "Kiv_Tool_475.exe"));
  EXPECT_TRUE(fs::is_empty(Work / "dist"));
}
