// kivprog as a script meets it: usage, the report's destination, lines in words and in order.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

namespace {

struct TOutput {
  int Exit;
  std::string Out, Err;
};

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// kivprog with args; its standard output and error each caught in a file.
TOutput Kivprog(const std::string& args) {
  // Named after the test: ctest runs tests side by side.
  const std::string base = testing::TempDir() + "kivprog_" +
                           testing::UnitTest::GetInstance()->current_test_info()->name();
  const std::string out = base + ".out", err = base + ".err";
  const std::string cmd = std::string("ASAN_OPTIONS=detect_leaks=0 ") + KIV_PROG + " " + args +
                          " >" + out + " 2>" + err;
  const int status = std::system(cmd.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(out), Slurp(err)};
}

TEST(CommandLine, EachCommandHasItsHelpAndNoOptionIsGivenTwice) {
  for (const char* command : {"test", "update", "ports", "image"}) {
    const TOutput r = Kivprog(std::string(command) + " --help");
    EXPECT_EQ(r.Exit, 0) << command;
    EXPECT_EQ(r.Out.rfind(std::string("usage: kivprog ") + command, 0), 0u) << r.Out;
  }
  const char* repeated[] = {"test --simulate --power 5 --power 3.3",
                            "test --simulate --json a.json --json b.json",
                            "test --simulate --trace --trace", "update --simulate --force --force"};
  for (const char* args : repeated) {
    const TOutput r = Kivprog(args);
    EXPECT_EQ(r.Exit, 64) << args;
    EXPECT_NE(r.Err.find("given more than once"), std::string::npos) << r.Err;
  }
}

// A report that cannot be written is known before the run: nothing is sent to the programmer
// (the port named does not even exist, which would end the run with 2 once tried).
// --all runs on programmers only; none found is no run but bad usage that says why.
TEST(CommandLine, AllWithoutAProgrammerPortIsAUsageError) {
  const TOutput r = Kivprog("test --all --match 'kiv-no-such-port-*' --db ''");
  EXPECT_EQ(r.Exit, 64);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err.substr(0, r.Err.find('\n')),
            "kivprog: --all found no port that --match takes ('kivprog ports' lists them)");
  // With stand-ins beside it, there is something to run.
  EXPECT_EQ(Kivprog("test --all --match 'kiv-no-such-port-*' --simulate=silence@A0 --db ''").Exit,
            2);
}

TEST(CommandLine, TheReportsDestinationIsCheckedBeforeTheRun) {
  const std::string dir = testing::TempDir() + "kivprog_dest";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/plain") << "x";
  const struct {
    std::string Target;
    std::string Reason;
  } cases[] = {
      {dir + "/missing/r.json", "folder " + dir + "/missing does not exist"},
      {dir, "is a folder"},
      {dir + "/plain/r.json", dir + "/plain is not a folder"},
  };
  // One port or several lanes: the same rule, before any programmer is touched.
  for (const char* programmers :
       {"--port /dev/kivprog-no-such-port", "--simulate --simulate=low=MISO --db ''"}) {
    for (const auto& c : cases) {
      const TOutput r = Kivprog(std::string("test ") + programmers + " --json " + c.Target);
      EXPECT_EQ(r.Exit, 64) << c.Target;
      EXPECT_EQ(r.Err, "kivprog: cannot write the report to " + c.Target + ": " + c.Reason + "\n");
      EXPECT_EQ(r.Out, "");
    }
  }
  std::filesystem::remove_all(dir);
}

// The station's JSON lines too are known to be writable before it watches for programmers.
TEST(CommandLine, TheStationsLinesAreCheckedBeforeItWatches) {
  const std::string dir = testing::TempDir() + "kivprog_station_dest";
  std::filesystem::create_directories(dir);
  const std::string target = dir + "/missing/runs.jsonl";
  const TOutput r = Kivprog("station --watch " + dir + " --db '' --json " + target);
  EXPECT_EQ(r.Exit, 64);
  EXPECT_EQ(r.Err, "kivprog: cannot write the report to " + target +
                       ": it cannot be opened for appending\n");
  std::filesystem::remove_all(dir);
}

// --junit: one test case per pin, written like the JSON report (checked before, lost is 3).
TEST(CommandLine, JUnitHasACasePerPin) {
  const std::string file = testing::TempDir() + "kivprog_junit.xml";
  TOutput r = Kivprog("test --simulate=low=MISO --db '' --junit " + file);
  EXPECT_EQ(r.Exit, 1) << r.Err;
  const std::string x = Slurp(file);
  EXPECT_NE(x.find("<testsuites name=\"kivprog\" tests=\"8\" failures=\"1\">"), std::string::npos)
      << x;
  EXPECT_NE(
      x.find("name=\"pin 9 MISO\">\n      <failure message=\"MISO failed: MISO: 0.0V/0.0V\">"),
      std::string::npos)
      << x;
  r = Kivprog("test --simulate --db '' --junit /dev/full");
  EXPECT_EQ(r.Exit, 3) << r.Err;
  r = Kivprog("test --simulate --db '' --junit " + testing::TempDir() + "no/such/folder.xml");
  EXPECT_EQ(r.Exit, 64) << r.Err;
  std::filesystem::remove(file);
}

// A report lost after the run leaves the caller without a verdict: its own status, never 0.
TEST(CommandLine, AReportThatCannotBeWrittenHasItsOwnStatus) {
  for (const char* simulate : {"--simulate=fwversion=47", "--simulate=silence@F2",
                               "--simulate=silence@F2 --simulate=silence@F2"}) {
    const TOutput r = Kivprog(std::string("update ") + simulate + " --db '' --json /dev/full");
    EXPECT_EQ(r.Exit, 3) << simulate;
    EXPECT_NE(r.Err.find("kivprog: cannot write the report to /dev/full: No space left on device"),
              std::string::npos)
        << r.Err;
  }
}

// The failure line is the program's own text; the port's cause follows in words.
TEST(CommandLine, PortFailuresAreExplainedInWords) {
  const std::string file = testing::TempDir() + "kivprog_not_a_port";
  std::ofstream(file) << "x";
  const struct {
    std::string Port;
    std::string Err;
  } cases[] = {
      {"/dev/null",
       "kivprog: Unable to open com port (Error: 25)\nkivprog: /dev/null: is not a serial port\n"},
      {file, "kivprog: Unable to open com port (Error: 25)\nkivprog: " + file +
                 ": is not a serial port\n"},
      // Refused before it is opened: frames written there would land in the user's terminal.
      {"/dev/tty",
       "kivprog: Unable to open com port (Error: 16)\n"
       "kivprog: /dev/tty: is the terminal this program runs in, not a programmer's port\n"},
      {"/dev/kivprog-no-such-port",
       "kivprog: Unable to open com port (Error: 2)\n"
       "kivprog: /dev/kivprog-no-such-port: no such port\n"},
  };
  for (const auto& c : cases) {
    const TOutput r = Kivprog("test --port " + c.Port);
    EXPECT_EQ(r.Exit, 2) << c.Port;
    EXPECT_EQ(r.Err, c.Err);
  }
  std::filesystem::remove(file);
}

// A port the file system names in bytes that are not UTF-8: the report still comes, naming the
// port with U+FFFD where those bytes were, and the run ends as any port that cannot be opened.
TEST(CommandLine, APortNameThatIsNotUtf8StillGetsItsReport) {
  const TOutput r = Kivprog("test --port '/dev/kivprog-no-such-\xff\xfe' --json -");
  EXPECT_EQ(r.Exit, 2) << r.Err;
  const auto report = nlohmann::json::parse(r.Out, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << r.Out;
  EXPECT_EQ(report["port"], "/dev/kivprog-no-such-\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(report["verdict"], "failed");
  EXPECT_EQ(report["failure"]["kind"], "port");
}

// With the report on standard output, every running line goes to standard error, in the order it
// happened: who the programmer is, the progress, the verdict, the versions.
TEST(CommandLine, RunningLinesInOrderOnOneStream) {
  const TOutput r = Kivprog("update --simulate=fwversion=48,serial=KP-4711 --json -");
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(r.Err,
            "Connecting...\n"
            "programmer v4.8, serial KP-4711\n"
            "Update...\n"
            "written 10%\nwritten 20%\nwritten 30%\nwritten 40%\nwritten 50%\n"
            "written 60%\nwritten 70%\nwritten 80%\nwritten 90%\nwritten 100%\n"
            "OK\n"
            "the programmer ran v4.8, newer than the image's v4.7, and was written back to the "
            "older v4.7 (--no-downgrade leaves it as it is)\n"
            "firmware v4.8 -> v4.7\n");
  const auto report = nlohmann::json::parse(r.Out, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << r.Out;
  EXPECT_EQ(report["verdict"], "written");
  EXPECT_EQ(report["update"]["versionBefore"], "v4.8");
}

}  // namespace
