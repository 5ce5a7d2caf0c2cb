// Whoever reads the store (history, its exports, the report, the station's counts) reads it where
// it may not write and on a full disk, leaves nothing beside it, and shows a run of a newer
// program with the words that program stored.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "RawSql.h"
#include "Recorder.h"
#include "SampleOutcomes.h"
#include "Shell.h"
#include "Store.h"
#include "StoreCounts.h"
#include "TempDir.h"

using namespace kiv;
using namespace kiv::results;

namespace {

namespace fs = std::filesystem;

const fs::perms ReadOnly = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                           fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;

// Root reads and writes through any mode bits: the readers run as nobody then.
std::string AnotherUser() {
  return geteuid() == 0 ? "/usr/bin/setpriv --reuid=nobody --regid=nogroup --clear-groups " : "";
}

std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    names.insert(e.path().filename().string());
  return names;
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A store of today's runs of station line-1, one of them with a verdict this program does not
// know, as a newer program would write it; in WAL mode, as every writer leaves it.
void MakeStore(const std::string& db) {
  TRecorder recorder(db, {}, {"line-1", ""});
  const std::int64_t now = NowMs();
  recorder.Record(test::SampleTest("KP-1", now - 2000));
  recorder.Record(test::SampleTest("KP-2", now - 1000));
  test::RawSql(db, {"UPDATE runs SET verdict = 'retested-ok' WHERE serial = 'KP-2'"});
}

// Each reader: its words after kivprog, and what its output must hold.
struct TReader {
  std::vector<std::string> Args;
  std::string Shows;
};
const std::vector<TReader>& Readers(const std::string& html) {
  static std::vector<TReader> readers;
  readers = {
      {{"history"}, "retested-ok"},
      {{"history", "--format", "csv", "--readings"}, "KP-2"},
      {{"history", "--format", "csv"}, ",\"retested-ok\","},
      {{"history", "--format", "json"}, "\"verdict\":\"retested-ok\""},
      {{"history", "--format", "junit"}, "value=\"retested-ok\""},
      {{"report", "--html", html}, ""},
  };
  return readers;
}

std::string Command(const std::string& prefix, const TReader& r, const std::string& db) {
  std::string command = prefix + KIV_PROG;
  for (const std::string& a : r.Args)
    command += " " + test::ShellQuoted(a);
  return command + " --db " + test::ShellQuoted(db);
}

// The station's counts as another user reads them, in a child process: the runs counted and the
// problem said ("" when none).
std::string CountsAsAnotherUser(const std::string& db) {
  int pipe[2];
  if (::pipe(pipe) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    ::close(pipe[0]);
    if (geteuid() == 0) {
      const passwd* nobody = getpwnam("nobody");
      if (!nobody || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(3);
    }
    TStoreCounts counts(db, "line-1");
    const std::string out =
        std::to_string(counts.Today().Runs) + " " + counts.Problem().value_or("");
    [[maybe_unused]] auto n = ::write(pipe[1], out.data(), out.size());
    _exit(0);
  }
  ::close(pipe[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(pipe[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(pipe[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

TEST(Readers, ReadWhereTheyMayNotWriteAndLeaveNothingBeside) {
  struct TCase {
    const char* Name;
    bool Writing;  // a station has the store open meanwhile, its log and index beside it
  };
  for (const TCase c :
       {TCase{"no program has it open", false}, TCase{"a station writes meanwhile", true}}) {
    SCOPED_TRACE(c.Name);
    test::TTempDir dir;
    fs::permissions(dir.Path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    const fs::path shut = dir.Path / "shut", out = dir.Path / "out";
    fs::create_directory(shut);
    fs::create_directory(out);
    fs::permissions(out, fs::perms::all);
    const std::string db = (shut / "results.db").string();
    MakeStore(db);
    std::unique_ptr<TStore> station;
    if (c.Writing) {
      station = TStore::Open(db);
      station->Write(MakeRecord(test::SampleTest("KP-3", NowMs() - 500), {"line-1", ""}));
    }
    fs::permissions(db, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(shut, ReadOnly);
    const std::set<std::string> before = Names(shut);
    ASSERT_EQ(before.count("results.db-wal"), c.Writing ? 1u : 0u);

    const std::string html = (out / "report.html").string();
    for (const TReader& r : Readers(html)) {
      SCOPED_TRACE(r.Args.back());
      const test::TShellResult got = test::RunShell(
          Command(AnotherUser(), r, db), (out / "o.txt").string(), (out / "e.txt").string());
      EXPECT_EQ(got.Exit, 0) << got.Err;
      EXPECT_EQ(got.Err, "");
      EXPECT_NE(got.Out.find(r.Shows), std::string::npos) << got.Out;
      EXPECT_EQ(Names(shut), before);
    }
    EXPECT_NE(test::ReadText(html).find("retested-ok"), std::string::npos);
    EXPECT_EQ(CountsAsAnotherUser(db), c.Writing ? "3 " : "2 ");
    EXPECT_EQ(Names(shut), before);
  }
}

// On a full disk (a small tmpfs of its own, in a mount namespace of its own): every reader reads,
// and nothing is left beside the store.
TEST(Readers, ReadOnAFullDisk) {
  test::TTempDir dir;
  const std::string db = dir / "results.db";
  MakeStore(db);
  if (std::system("unshare -rm true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no mount namespace here (unshare -rm): the full disk is not made";
  const std::string disk = dir / "disk", html = dir / "report.html";
  fs::create_directory(disk);
  std::string script = "set -e; mount -t tmpfs -o size=512k tmpfs " + test::ShellQuoted(disk) +
                       "; cp " + test::ShellQuoted(db) + " " + test::ShellQuoted(disk) +
                       "; dd if=/dev/zero of=" + test::ShellQuoted(disk + "/fill") +
                       " bs=4k 2>/dev/null || true; set +e; ";
  const std::vector<TReader>& readers = Readers(html);
  for (std::size_t i = 0; i < readers.size(); ++i)
    script += Command("", readers[i], disk + "/results.db") + " >" +
              test::ShellQuoted(dir / ("o" + std::to_string(i))) + " 2>&1; echo $? >>" +
              test::ShellQuoted(dir / "exits") + "; ";
  script += "ls " + test::ShellQuoted(disk) + " >" + test::ShellQuoted(dir / "left");
  ASSERT_EQ(std::system(("unshare -rm sh -c " + test::ShellQuoted(script)).c_str()), 0);
  EXPECT_EQ(test::ReadText(dir / "exits"), "0\n0\n0\n0\n0\n0\n");
  for (std::size_t i = 0; i < readers.size(); ++i)
    EXPECT_NE(test::ReadText(dir / ("o" + std::to_string(i))).find(readers[i].Shows),
              std::string::npos)
        << test::ReadText(dir / ("o" + std::to_string(i)));
  EXPECT_EQ(test::ReadText(dir / "left"), "fill\nresults.db\n");
  EXPECT_NE(test::ReadText(html).find("retested-ok"), std::string::npos);
}

}  // namespace
