// A database file that cannot take the record: the record is refused with one line naming the
// file and the reason, and the file is left as it was.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <random>

#include "RawSql.h"
#include "Recorder.h"
#include "SampleOutcomes.h"
#include "TempDir.h"

using namespace kiv;
using namespace kiv::results;
using kiv::test::RawSql;

namespace {

// Each fault case stores one run in a fresh database, spoils the file, then has a forked child try
// to store a second run and compares its answer and the file with what was there just before. The
// fork matters because a lowered hard limit or a given-up root identity would otherwise stick to
// the whole test process. The child's answer travels back as text through a pipe, so success,
// refusal and exception all end up as a string to compare. The remaining tests cover reading
// without write access and paths at which no database can be created.
constexpr std::int64_t T0 = 1765843200000;

// Runs fn in a child process, so a file size limit or a dropped root right stays there; returns
// what fn returned.
std::string InChild(const std::function<std::string()>& fn, bool dropRoot, rlim_t sizeLimit) {
  int pipe[2];
  if (::pipe(pipe) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    ::close(pipe[0]);
    if (sizeLimit != RLIM_INFINITY) {
      // By default SIGXFSZ kills the process; ignored, a write past the limit fails with an error
      // that SQLite can report.
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{sizeLimit, sizeLimit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Root writes through any mode bits; an unwritable file needs an ordinary user.
    if (dropRoot && geteuid() == 0) {
      const passwd* nobody = getpwnam("nobody");
      // The group goes first, since after setuid the process may no longer change it. Leaving here
      // writes nothing, so the parent gets an empty string and the caller's expectation fails.
      if (!nobody || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(3);
    }
    const std::string out = fn();
    [[maybe_unused]] auto n = ::write(pipe[1], out.data(), out.size());
    // _exit skips exit handlers and the flushing of stdio buffers copied by fork, which belong to
    // the parent.
    _exit(0);
  }
  ::close(pipe[1]);
  // With the parent's write end closed, read returns 0 once the child is gone. Draining before
  // waitpid keeps a child with more output than the pipe holds from blocking forever.
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(pipe[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

struct TFault {
  const char* Name;
  // Makes the file (which holds one record) unfit; returns what to undo afterwards.
  std::function<std::function<void()>(test::TTempDir&, const std::string& db)> Spoil;
  bool DropRoot = false;
  // Caps files the child writes at the size of the spoiled database, so it cannot grow.
  bool SizeLimit = false;
  // Only a part of the refusal line: "disk" matches both "disk I/O error" and "database or disk is
  // full".
  std::string Reason;
  bool Unchanged = true;  // byte for byte
};

TEST(SqliteFaults, RecordRefusedOnceAndFileKept) {
  const std::vector<TFault> faults = {
      {"unwritable",
       [](test::TTempDir& dir, const std::string& db) {
         ::chmod(dir.Path.c_str(), 0755);
         ::chmod(db.c_str(), 0444);
         return std::function<void()>([] {});
       },
       true, false, "it cannot be written (Permission denied)"},
      {"full disk",
       [](test::TTempDir&, const std::string&) { return std::function<void()>([] {}); }, false,
       true, "disk", false},
      {"locked by another writer",
       [](test::TTempDir&, const std::string& db) {
         // The connection must outlive this lambda to keep its lock; the returned undo owns it and
         // frees it.
         auto* holder = new sqlite3* {};
         sqlite3_open(db.c_str(), holder);
         // IMMEDIATE takes the write lock at once without changing any data, so the bytes can
         // still be compared.
         sqlite3_exec(*holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
         return std::function<void()>([holder] {
           sqlite3_exec(*holder, "ROLLBACK", nullptr, nullptr, nullptr);
           sqlite3_close(*holder);
           delete holder;
         });
       },
       false, false, "database is locked"},
      {"corrupt",
       [](test::TTempDir&, const std::string& db) {
         // The fixed seed yields the same garbage on every run.
         std::mt19937 random(4580);
         std::string bytes(8192, '\0');
         for (char& c : bytes)
           c = static_cast<char>(random());
         test::WriteText(db, bytes);
         return std::function<void()>([] {});
       },
       false, false, "file is not a database"},
      {"newer schema",
       [](test::TTempDir&, const std::string& db) {
         RawSql(db,
                {"UPDATE kiv_schema SET version = " + std::to_string(TStore::SchemaVersion + 1)});
         return std::function<void()>([] {});
       },
       false, false,
       "its schema version " + std::to_string(TStore::SchemaVersion + 1) +
           " is newer than this program's " + std::to_string(TStore::SchemaVersion)},
      {"a database of something else",
       [](test::TTempDir&, const std::string& db) {
         std::filesystem::remove(db);
         sqlite3* other = nullptr;
         sqlite3_open(db.c_str(), &other);
         sqlite3_exec(other, "CREATE TABLE invoices (n INTEGER)", nullptr, nullptr, nullptr);
         sqlite3_close(other);
         return std::function<void()>([] {});
       },
       false, false, "it holds other tables than a results store"},
  };
  for (const TFault& f : faults) {
    SCOPED_TRACE(f.Name);
    test::TTempDir dir;
    const std::string db = dir / "results.db";
    ASSERT_EQ(TRecorder(db).Record(test::SampleTest("KP-1", T0)), std::nullopt);
    const auto undo = f.Spoil(dir, db);
    // Read after spoiling, so the comparison covers only what the refused record did.
    const std::string before = test::ReadText(db);
    struct stat st {};
    ::stat(db.c_str(), &st);

    // A record far larger than the file, so the size limit bites.
    TTestOutcome big = test::SampleTest("KP-2", T0 + 1);
    big.FailureText = std::string(256 * 1024, 'x');
    const std::string line = InChild(
        [&] {
          // The short timeout keeps the locked case from waiting long for a lock that is not
          // released until undo.
          TRecorder recorder(db, {.BusyTimeoutMs = 50});
          // Record returns nothing on success, so a wrongly accepted run gives "recorded" and
          // fails the prefix check.
          return recorder.Record(big).value_or("recorded");
        },
        f.DropRoot, f.SizeLimit ? static_cast<rlim_t>(before.size()) : RLIM_INFINITY);
    undo();

    EXPECT_EQ(line.rfind("Run not recorded in SQLite database " + db + ": ", 0), 0u) << line;
    EXPECT_NE(line.find(f.Reason), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    struct stat after {};
    ::stat(db.c_str(), &after);
    // The same inode shows that no new file was put in its place.
    EXPECT_EQ(after.st_ino, st.st_ino) << "replaced";
    if (f.Unchanged) {
      EXPECT_TRUE(test::ReadText(db) == before) << "changed";
    } else {
      // Bytes may differ after a write that failed midway, so the file must instead not have
      // shrunk, pass SQLite's own check and still hold just the first run.
      EXPECT_GE(static_cast<std::size_t>(after.st_size), before.size());
      EXPECT_EQ(RawSql(db, {"PRAGMA integrity_check"}), std::vector<std::string>{"ok"});
      EXPECT_EQ(RawSql(db, {"SELECT count(*) FROM runs"}), std::vector<std::string>{"1"});
    }
  }
}

// history and report read a file they may not write, as an ordinary user: opened read-only, it
// is never asked to change its journal mode.
TEST(SqliteFaults, ReadersNeedNoWriteAccess) {
  test::TTempDir dir;
  const std::string db = dir / "results.db";
  ASSERT_EQ(TRecorder(db).Record(test::SampleTest("KP-1", T0)), std::nullopt);
  // The journal mode persists in the file. In WAL mode a reader may need to create side files in
  // the folder, which the ordinary user cannot do.
  RawSql(db, {"PRAGMA journal_mode=DELETE"});
  ::chmod(dir.Path.c_str(), 0755);
  ::chmod(db.c_str(), 0444);
  const TStoreOptions reader{.Create = false, .ReadOnly = true};
  const std::string read = InChild(
      [&]() -> std::string {
        // An exception leaving the child's function would unwind into its copy of the test runner;
        // as text it shows up in the failed comparison.
        try {
          return std::to_string(TStore::Open(db, reader)->Query({}, TDetail::All).size());
        } catch (const std::exception& e) {
          return e.what();
        }
      },
      true, RLIM_INFINITY);
  EXPECT_EQ(read, "1");
}

TEST(SqliteFaults, NoFileWhereTheFolderIsMissingOrIsAFolder) {
  test::TTempDir dir;
  // The first path lacks its parent folder, the second is itself a folder.
  for (const std::string& db : {dir / "missing/results.db", dir.Path.string()}) {
    const auto line = TRecorder(db).Record(test::SampleTest("KP-1", T0));
    ASSERT_TRUE(line);
    EXPECT_EQ(line->rfind("Run not recorded in SQLite database " + db + ": ", 0), 0u) << *line;
  }
  // The refused record must not have created the folder on its way.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
