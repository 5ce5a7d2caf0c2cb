// Report files: checked before the run, an earlier one taken away, replaced in one step.
#include "ReportFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "TempDir.h"

namespace kiv::cli {
namespace {

using test::ReadText;
using test::TTempDir;
using test::WriteText;

std::size_t Entries(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                                std::filesystem::directory_iterator()));
}

TEST(ReportFile, TheDestinationIsCheckedBeforeTheRun) {
  TTempDir dir;
  WriteText(dir / "plain", "x");
  WriteText(dir / "earlier.json", "{}");
  std::filesystem::create_directory(dir.Path / "folder");
  const struct {
    std::string Target;
    std::optional<std::string> Reason;
  } cases[] = {
      {"-", std::nullopt},
      {dir / "new.json", std::nullopt},
      {dir / "earlier.json", std::nullopt},
      {"/dev/full", std::nullopt},  // a device takes writes; whether they succeed shows later
      {dir / "folder", "is a folder"},
      {dir / "missing/r.json", "folder " + dir / "missing" + " does not exist"},
      {dir / "plain/r.json", dir / "plain" + " is not a folder"},
      {"", "no file name"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TReportFile(c.Target).Check(), c.Reason) << c.Target;
  // The check leaves nothing behind.
  EXPECT_EQ(Entries(dir.Path), 3u);
}

TEST(ReportFile, AnEarlierReportGoesBeforeTheRunAndTheNewOneReplacesItWhole) {
  TTempDir dir;
  const std::string target = dir / "report.json";
  WriteText(target, "{\"verdict\": \"passed\"}\n");
  TReportFile report(target);
  ASSERT_EQ(report.RemoveEarlier(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(target));

  EXPECT_EQ(report.Write("{\"verdict\": \"interrupted\"}\n"), std::nullopt);
  EXPECT_EQ(ReadText(target), "{\"verdict\": \"interrupted\"}\n");
  // Over a file a reader holds open: the reader keeps the old one whole, the name the new one.
  std::ifstream reader(target);
  EXPECT_EQ(report.Write("{\"verdict\": \"errors-found\"}\n"), std::nullopt);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}),
            "{\"verdict\": \"interrupted\"}\n");
  EXPECT_EQ(ReadText(target), "{\"verdict\": \"errors-found\"}\n");
  EXPECT_EQ(Entries(dir.Path), 1u);  // no temporary file left
}

TEST(ReportFile, AFailedWriteGivesTheReasonAndLeavesNoFile) {
  EXPECT_EQ(TReportFile("/dev/full").Write("{}\n"), "No space left on device");
  EXPECT_EQ(TReportFile("/dev/full").RemoveEarlier(), std::nullopt);  // a device stays
  EXPECT_TRUE(std::filesystem::exists("/dev/full"));

  TTempDir dir;
  std::filesystem::create_directory(dir.Path / "gone");
  TReportFile report(dir / "gone/report.json");
  ASSERT_EQ(report.Check(), std::nullopt);
  std::filesystem::remove(dir.Path / "gone");  // taken away during the run
  EXPECT_EQ(report.Write("{}\n"), "No such file or directory");
  EXPECT_EQ(Entries(dir.Path), 0u);
}

}  // namespace
}  // namespace kiv::cli
