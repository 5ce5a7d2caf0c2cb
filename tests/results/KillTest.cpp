// Real time: the recording program killed with SIGKILL at random moments, 50 times. The file
// stays sound and holds every record whose commit was reported, each one whole.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "RawSql.h"
#include "TempDir.h"

namespace {

TEST(KillWhileWriting, EveryCommittedRecordSurvivesWhole) {
  kiv::test::TTempDir dir;
  const std::string db = dir / "results.db";
  std::mt19937 random(4580);
  std::set<long long> committed;
  for (int round = 0; round < 50; ++round) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(KIV_RECORD_LOOP, KIV_RECORD_LOOP, db.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    if (round % 2) {
      // Every other round is killed amid the writing, however slow the start-up: once the first
      // record is reported, within the next few.
      while (text.find('\n') == std::string::npos) {
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    } else {
      // The others from the start: opening, creating the schema, the first records.
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 150000));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the recording program ended on its own: " << text;
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
      text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    // A line cut short by the kill does not count as reported.
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      committed.insert(std::stoll(text.substr(start, end - start)));
  }
  ASSERT_FALSE(committed.empty());

  using kiv::test::RawSql;
  EXPECT_EQ(RawSql(db, {"PRAGMA integrity_check"}), std::vector<std::string>{"ok"});
  std::set<long long> stored;
  for (const std::string& id : RawSql(db, {"SELECT id FROM runs"}))
    stored.insert(std::stoll(id));
  for (long long id : committed)
    EXPECT_TRUE(stored.count(id)) << "record " << id << " lost";
  // No record half written: each has its 8 pins and 15 readings.
  EXPECT_EQ(RawSql(db, {"SELECT count(*) FROM runs r WHERE (SELECT count(*) FROM pins WHERE "
                        "run_id = r.id) <> 8 OR (SELECT count(*) FROM readings WHERE run_id = "
                        "r.id) <> 15"}),
            std::vector<std::string>{"0"});
  std::printf("%zu records committed over 50 kills, %zu stored\n", committed.size(), stored.size());
}

// Eight programs that find no database and create it at the same moment, as a line's stations
// started together do: every run of every one is kept.
TEST(SeveralProgramsAtOnce, CreatingOneDatabaseLoseNoRun) {
  constexpr int Programs = 8, Runs = 5, Rounds = 10;
  kiv::test::TTempDir dir;
  for (int round = 0; round < Rounds; ++round) {
    const std::string db = dir / ("results-" + std::to_string(round) + ".db");
    std::vector<pid_t> pids;
    for (int p = 0; p < Programs; ++p) {
      const pid_t pid = fork();
      if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execl(KIV_RECORD_LOOP, KIV_RECORD_LOOP, db.c_str(), std::to_string(Runs).c_str(),
                static_cast<char*>(nullptr));
        _exit(127);
      }
      pids.push_back(pid);
    }
    for (const pid_t pid : pids) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    EXPECT_EQ(kiv::test::RawSql(db, {"SELECT count(*) FROM runs"}),
              std::vector<std::string>{std::to_string(Programs * Runs)});
  }
}

}  // namespace
