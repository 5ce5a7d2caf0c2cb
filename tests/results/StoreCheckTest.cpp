// A store that cannot keep a single run is found when a program starts, before any programmer is
// touched: every program that records says why, and the file is left as it was.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "ChildProgram.h"
#include "RawSql.h"
#include "Recorder.h"
#include "RecorderThread.h"
#include "SampleOutcomes.h"
#include "Shell.h"
#include "Store.h"
#include "TempDir.h"

using namespace kiv;
using namespace kiv::results;

namespace {

namespace fs = std::filesystem;

// Root writes through any mode bits: the programs run as nobody then, so a file or folder they
// cannot write is one.
bool AsRoot() {
  return geteuid() == 0;
}
std::vector<std::string> AnotherUser() {
  if (!AsRoot()) return {};
  return {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
}
void GiveAway(const fs::path& path) {
  if (!AsRoot()) return;
  const passwd* nobody = getpwnam("nobody");
  const group* nogroup = getgrnam("nogroup");
  if (nobody && nogroup) [[maybe_unused]]
    auto ok = ::chown(path.c_str(), nobody->pw_uid, nogroup->gr_gid);
}

// Every file in the folder and its bytes, links as where they point: what a refusal must leave.
std::map<std::string, std::string> Contents(const fs::path& folder) {
  std::map<std::string, std::string> seen;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::end(it);
       it.increment(ec)) {
    const fs::path p = it->path();
    if (fs::is_symlink(fs::symlink_status(p, ec)))
      seen[p.string()] = "-> " + fs::read_symlink(p, ec).string();
    else if (fs::is_regular_file(p, ec))
      seen[p.string()] = std::to_string(std::hash<std::string>()(test::ReadText(p.string())));
    else
      seen[p.string()] = "folder";
  }
  return seen;
}

struct TCase {
  const char* Name;
  // Makes the store's location in the folder; returns it.
  std::function<std::string(const fs::path& stores)> Make;
  std::string Reason;  // "@" stands for the store's location
};

std::string Said(std::string reason, const std::string& location) {
  if (const auto at = reason.find('@'); at != std::string::npos) reason.replace(at, 1, location);
  return reason;
}

// A program whose start the table is run against: its arguments for the store, the status it
// ends with, and the line it says before it (given the reason).
struct TProgram {
  const char* Name;
  std::function<test::TShellResult(const test::TTempDir& dir, const std::string& store)> Run;
  int Exit;
  std::string Prefix;
};

TEST(StoreCheck, EveryStoreThatCannotBeUsedIsRefusedAtTheStart) {
  const std::string newer = std::to_string(TStore::SchemaVersion + 1);
  const TCase cases[] = {
      {"a file in a missing folder",
       [](const fs::path& s) { return (s / "gone/results.db").string(); },
       "SQLite database @ cannot be used: its folder " + std::string("@") + " does not exist"},
      {"a folder",
       [](const fs::path& s) {
         fs::create_directory(s / "folder.db");
         return (s / "folder.db").string();
       },
       "SQLite database @ cannot be used: not a regular file (a folder)"},
      {"a link to nothing",
       [](const fs::path& s) {
         fs::create_symlink(s / "elsewhere/gone.db", s / "link.db");
         return (s / "link.db").string();
       },
       "SQLite database @ cannot be used: it is a symbolic link to "},
      {"a file it cannot write",
       [](const fs::path& s) {
         const fs::path db = s / "results.db";
         TRecorder(db.string()).Record(test::SampleTest("KP-1", 1765843200000));
         fs::permissions(db,
                         fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
         return db.string();
       },
       "SQLite database @ cannot be used: it cannot be written (Permission denied)"},
      {"a folder it cannot write",
       [](const fs::path& s) {
         fs::create_directory(s / "shut");
         const fs::path db = s / "shut/results.db";
         TRecorder(db.string()).Record(test::SampleTest("KP-1", 1765843200000));
         fs::permissions(db, fs::perms::all);
         fs::permissions(s / "shut", fs::perms::owner_read | fs::perms::owner_exec |
                                         fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
         return db.string();
       },
       "SQLite database @ cannot be used: its folder "},
      {"a file that is not a database",
       [](const fs::path& s) {
         test::WriteText((s / "notes.db").string(), std::string(4096, 'Z'));
         fs::permissions(s / "notes.db", fs::perms::all);
         return (s / "notes.db").string();
       },
       "SQLite database @ cannot be used: file is not a database"},
      {"a database of a newer schema",
       [newer](const fs::path& s) {
         const fs::path db = s / "newer.db";
         TRecorder(db.string()).Record(test::SampleTest("KP-1", 1765843200000));
         test::RawSql(db.string(), {"UPDATE kiv_schema SET version = " + newer});
         fs::permissions(db, fs::perms::all);
         return db.string();
       },
       "SQLite database @ cannot be used: its schema version " + newer +
           " is newer than this program's " + std::to_string(TStore::SchemaVersion)},
      {"a connection string libpq cannot read",
       [](const fs::path&) {
         return std::string("host=/tmp/x dbname=kiv user=kiv password='s3cret");
       },
       "the store's PostgreSQL connection string cannot be read (not shown: it may hold a "
       "password)"},
  };

  const auto kivprog = [](const std::vector<std::string>& args) {
    return [args](const test::TTempDir& dir, const std::string& store) {
      std::string command = "cd " + test::ShellQuoted(dir / "home") +
                            " && HOME=" + test::ShellQuoted(dir / "home") + " XDG_CONFIG_HOME= ";
      for (const std::string& word : AnotherUser())
        command += word + " ";
      // Bounded: a station that took the store would watch until it is stopped.
      command += std::string("timeout -s INT 30 ") + KIV_PROG;
      for (const std::string& a : args)
        command += " " + test::ShellQuoted(a);
      command += " --db " + test::ShellQuoted(store);
      return test::RunShell(command, dir / "out.txt", dir / "err.txt");
    };
  };
  std::vector<TProgram> programs = {
      {"kivprog test", kivprog({"test", "--simulate", "--json", "-"}), 64, "kivprog: "},
      {"kivprog update", kivprog({"update", "--simulate=fwversion=47"}), 64, "kivprog: "},
      {"kivprog station", kivprog({"station", "--watch", "/nowhere"}), 64, "kivprog: "},
  };
#ifdef KIV_STATION
  // The windows: the store named in the settings file beside the program, started offscreen;
  // each says why at its start, then is closed as its close box would close it. The station
  // refuses to watch and ends as for bad usage; the workbench window goes on, recording nothing.
  const auto window = [](const char* exe, const char* name, std::vector<std::string> args) {
    return [=](const test::TTempDir& dir, const std::string& store) {
      const fs::path folder = dir.Path / "home";
      const std::string copy = (folder / name).string();
      fs::copy_file(exe, copy, fs::copy_options::overwrite_existing);
      test::WriteText((folder / "Kiv-Tool.ini").string(), "[RESULTS]\nDatabase=" + store + "\n");
      for (const fs::path& p : {folder / name, folder / "Kiv-Tool.ini"})
        GiveAway(p);
      std::vector<std::string> argv = AnotherUser();
      const std::string program = argv.empty() ? copy : argv.front();
      if (!argv.empty()) argv.erase(argv.begin());
      if (!argv.empty()) argv.push_back(copy);
      argv.insert(argv.end(), {"-platform", "offscreen"});
      argv.insert(argv.end(), args.begin(), args.end());
      setenv("HOME", folder.c_str(), 1);
      fs::create_directory(folder / "run");
      fs::permissions(folder / "run", fs::perms::owner_all);
      GiveAway(folder / "run");
      setenv("XDG_RUNTIME_DIR", (folder / "run").c_str(), 1);
      test::TChildProgram child(program, folder.string(), argv);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (child.Err().find('\n') == std::string::npos &&
             std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_TRUE(child.CatchesTerm());
      child.Terminate();
      test::TShellResult r;
      r.Exit = child.Wait();
      r.Out = child.Out();
      r.Err = child.Err();
      // The station never watched: it keeps that it did not.
      if (std::string(name) == "Kiv_Station") {
        const std::string ini = test::ReadText((folder / "Kiv-Tool.ini").string());
        EXPECT_NE(ini.find("Watching=0"), std::string::npos) << ini;
      }
      return r;
    };
  };
  programs.push_back({"Kiv_Station",
                      window(KIV_STATION, "Kiv_Station", {"--watch", "/nowhere", "--start"}), 64,
                      "Kiv_Station: "});
  programs.push_back({"Kiv_Tool_", window(KIV_TOOL, "Kiv_Tool_", {}), 0, "Kiv_Tool_: "});
#endif

  for (const TProgram& program : programs)
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(program.Name) + ", " + c.Name);
      test::TTempDir dir;
      fs::permissions(dir.Path, fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
      fs::create_directory(dir.Path / "home");
      GiveAway(dir.Path / "home");
      fs::create_directory(dir.Path / "stores");
      GiveAway(dir.Path / "stores");
      const std::string store = c.Make(dir.Path / "stores");
      const auto before = Contents(dir.Path / "stores");
      const test::TShellResult r = program.Run(dir, store);
      EXPECT_EQ(r.Exit, program.Exit) << r.Err;
      // Said once, as one line; no run was made.
      std::string reason = Said(c.Reason, store);
      if (std::string(c.Name) == "a file in a missing folder")
        reason = Said(reason, (dir.Path / "stores/gone").string());
      const std::string line = program.Prefix + reason;
      EXPECT_NE(r.Err.find(line), std::string::npos) << r.Err;
      EXPECT_EQ(r.Err.find(line), r.Err.rfind(line)) << r.Err;
      EXPECT_EQ(r.Err.find("not recorded"), std::string::npos) << r.Err;
      EXPECT_EQ(r.Err.find("s3cret"), std::string::npos) << r.Err;
      if (program.Exit != 0) {
        EXPECT_EQ(r.Out, "");
      }
      EXPECT_EQ(Contents(dir.Path / "stores"), before);
      // A connection string is no file name: nothing is made under it.
      EXPECT_FALSE(fs::exists(dir.Path / "home/host=")) << r.Err;
    }
}

}  // namespace
