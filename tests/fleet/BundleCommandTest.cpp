// kivprog's bundle commands and a run under a bundle, end to end: each program is a copy in a
// folder of its own, whose settings and kept bundle are its own.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "Shell.h"
#include "TempDir.h"

namespace {

using kiv::test::ShellQuoted;
using kiv::test::TShellResult;

struct TStation {
  kiv::test::TTempDir Dir;
  std::string Exe = Dir / "kivprog";
  int Runs = 0;
  TStation() { std::filesystem::copy_file(KIV_PROG, Exe); }
  TShellResult Run(const std::vector<std::string>& args, const std::string& input = {}) {
    std::string command = Exe;
    for (const std::string& a : args)
      command += " " + ShellQuoted(a);
    const std::string n = std::to_string(++Runs);
    kiv::test::WriteText(Dir / ("in" + n), input);
    return kiv::test::RunShell(command + " <" + Dir / ("in" + n), Dir / ("out" + n),
                               Dir / ("err" + n));
  }
  // A bundle made and signed by key (made when missing).
  std::string Signed(const std::string& name, int version, const std::string& key = "k",
                     const std::vector<std::string>& more = {}) {
    if (!std::filesystem::exists(Dir / (key + ".key"))) {
      EXPECT_EQ(Run({"bundle", "keygen", "--public", Dir / (key + ".pub"), "--secret",
                     Dir / (key + ".key")})
                    .Exit,
                0);
    }
    const std::string file = Dir / (name + ".kivb");
    std::vector<std::string> args = {
        "bundle",  "make", "--name", "line-3", "--version", std::to_string(version),
        "--power", "5",    "--out",  file};
    args.insert(args.end(), more.begin(), more.end());
    const auto made = Run(args);
    EXPECT_EQ(made.Exit, 0) << made.Err;
    const auto sign = Run({"bundle", "sign", "--key", Dir / (key + ".key"), file});
    EXPECT_EQ(sign.Exit, 0) << sign.Err;
    return file;
  }
};

bool HaveMinisign() {
  return std::system("minisign -v >/dev/null 2>&1") == 0;
}

}  // namespace

// A run under a bundle says so in its report and its record; a run without one says that too.
TEST(BundleRun, ARunRecordsTheBundleItRanUnder) {
  TStation s;
  const std::string bundle = s.Signed("b", 4), db = s.Dir / "runs.db";
  const auto shown = s.Run({"bundle", "show", bundle});
  ASSERT_EQ(shown.Exit, 0) << shown.Err;
  const std::string sha256 = shown.Out.substr(shown.Out.find("sha256:") + 17, 64);
  const auto run = s.Run({"test", "--simulate=supply=5", "--bundle", bundle, "--trust",
                          s.Dir / "k.pub", "--db", db, "--json", "-", "--junit", s.Dir / "j.xml"});
  ASSERT_EQ(run.Exit, 0) << run.Err;
  const auto report = nlohmann::json::parse(run.Out);
  EXPECT_EQ(report["bundle"],
            (nlohmann::json{{"name", "line-3"}, {"version", 4}, {"sha256", sha256}}));
  EXPECT_EQ(report["test"]["supply"]["voltage"], 500);  // the bundle's supply
  EXPECT_NE(run.Err.find("running bundle line-3 version 4"), std::string::npos) << run.Err;
  EXPECT_NE(kiv::test::ReadText(s.Dir / "j.xml").find("\"bundleSha256\" value=\"" + sha256),
            std::string::npos);
  // Kept beside the settings: an older one is refused from now on.
  EXPECT_TRUE(std::filesystem::exists(s.Dir / "Kiv-Bundle.kivb"));

  ASSERT_EQ(s.Run({"test", "--simulate", "--db", db}).Exit, 0);
  const auto history = s.Run({"history", "--db", db, "--format", "json"});
  ASSERT_EQ(history.Exit, 0) << history.Err;
  const auto newest = nlohmann::json::parse(history.Out.substr(0, history.Out.find('\n')));
  const auto older = nlohmann::json::parse(history.Out.substr(history.Out.find('\n') + 1));
  EXPECT_EQ(newest["bundle"], nullptr);
  EXPECT_EQ(older["bundle"]["sha256"], sha256);
  const auto table = s.Run({"history", "--db", db, "--wide"});
  EXPECT_NE(table.Out.find("line-3 v4 (" + sha256.substr(0, 12) + ")"), std::string::npos)
      << table.Out;
}

// Every bundle a station may not run is refused before any programmer is touched, with its
// reason, and nothing is run.
TEST(BundleRun, RefusesEveryBundleItMayNotRun) {
  TStation s;
  const std::string good = s.Signed("good", 5), older = s.Signed("older", 3);
  const std::string stranger = s.Signed("stranger", 6, "other");
  const std::string pub = s.Dir / "k.pub";
  ASSERT_EQ(
      s.Run({"test", "--simulate=supply=5", "--db", "", "--bundle", good, "--trust", pub}).Exit, 0);
  const std::string unsigned_ = s.Dir / "unsigned.kivb";
  ASSERT_EQ(s.Run({"bundle", "make", "--name", "x", "--version", "9", "--out", unsigned_}).Exit, 0);
  std::string text = kiv::test::ReadText(s.Signed("changed", 7));
  text[text.find("line-3")] = 'L';
  kiv::test::WriteText(s.Dir / "changed.kivb", text);
  const std::string writable = s.Dir / "writable.pub";
  std::filesystem::copy_file(pub, writable);
  ::chmod(writable.c_str(), 0666);
  const struct {
    std::string Bundle, Trust, Why;
  } cases[] = {
      {unsigned_, pub, "(unsigned)"},
      {stranger, pub, "(untrusted-key)"},
      {s.Dir / "changed.kivb", pub, "(bad-signature)"},
      {older, pub, "(rollback): bundle line-3 version 3 is older than version 5"},
      {s.Dir / "missing.kivb", pub, "(unreadable)"},
      {good, writable, "others can write it"},
      {good, "", "--bundle needs the keys"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"test",  "--simulate=supply=5", "--db", "", "--bundle",
                                     c.Bundle};
    if (!c.Trust.empty()) args.insert(args.end(), {"--trust", c.Trust});
    const auto r = s.Run(args);
    EXPECT_EQ(r.Exit, 64) << c.Why;
    EXPECT_NE(r.Err.find(c.Why), std::string::npos) << r.Err;
    EXPECT_EQ(r.Out.find("Connecting"), std::string::npos) << r.Out;
  }
  // A station says why once and runs what it ran.
  std::filesystem::create_directory(s.Dir / "ports");
  const auto watched = kiv::test::RunShell(
      "timeout --preserve-status -s INT 3 " + s.Exe + " station --watch " + s.Dir / "ports" +
          " --db '' --group line-3 --trust " + pub + " --bundle " + older,
      s.Dir / "so", s.Dir / "se");
  EXPECT_EQ(watched.Exit, 130) << watched.Err;
  EXPECT_NE(watched.Err.find("bundle refused (rollback)"), std::string::npos) << watched.Err;
  EXPECT_NE(watched.Err.find("still running bundle line-3 version 5"), std::string::npos);
  EXPECT_NE(watched.Err.find("running bundle line-3 version 5 ("), std::string::npos);
  EXPECT_EQ(watched.Err.find("refused"), watched.Err.rfind("refused"));

  // The bundle's own verify says the same without a run.
  const auto verify = s.Run({"bundle", "verify", "--trust", pub, stranger});
  EXPECT_EQ(verify.Exit, 2);
  EXPECT_NE(verify.Err.find("untrusted-key"), std::string::npos) << verify.Err;
  EXPECT_EQ(s.Run({"bundle", "verify", "--trust", pub, good}).Exit, 0);
  // A bundle that requires every run to be recorded runs nothing where recording is off.
  const auto unrecorded = s.Run({"test", "--simulate=supply=5", "--db", "", "--trust", pub,
                                 "--bundle", s.Signed("recorded", 9, "k", {"--require-record"})});
  EXPECT_EQ(unrecorded.Exit, 64);
  EXPECT_NE(unrecorded.Err.find("the bundle line-3 v9 requires every run to be recorded"),
            std::string::npos)
      << unrecorded.Err;
  EXPECT_EQ(unrecorded.Out.find("Connecting"), std::string::npos) << unrecorded.Out;
  // A secret key others can read signs nothing.
  ::chmod((s.Dir / "k.key").c_str(), 0644);
  const auto sign = s.Run({"bundle", "sign", "--key", s.Dir / "k.key", good});
  EXPECT_EQ(sign.Exit, 64);
  EXPECT_NE(sign.Err.find("others can read it"), std::string::npos) << sign.Err;
}

// Our signature is minisign's: minisign verifies it over the bundle's signed part, and a key
// made by minisign signs here, its password read from standard input.
TEST(BundleRun, MinisignVerifiesOurBundlesAndItsKeysSignThem) {
  if (!HaveMinisign()) GTEST_SKIP() << "no minisign";
  TStation s;
  const std::string bundle = s.Signed("b", 2);
  const std::string text = kiv::test::ReadText(bundle);
  const std::size_t split = text.find('\n') + 1;
  kiv::test::WriteText(s.Dir / "payload", text.substr(0, split));
  kiv::test::WriteText(s.Dir / "payload.minisig", text.substr(split));
  const auto checked = kiv::test::RunShell(
      "minisign -V -p " + s.Dir / "k.pub" + " -m " + s.Dir / "payload", s.Dir / "mo", s.Dir / "me");
  EXPECT_EQ(checked.Exit, 0) << checked.Err;
  EXPECT_NE(checked.Out.find("kiv-bundle line-3 version 2"), std::string::npos) << checked.Out;

  ASSERT_EQ(kiv::test::RunShell("minisign -G -W -p " + s.Dir / "m.pub" + " -s " + s.Dir / "m.key",
                                s.Dir / "go", s.Dir / "ge")
                .Exit,
            0);
  const auto sign = s.Run({"bundle", "sign", "--key", s.Dir / "m.key", bundle});
  ASSERT_EQ(sign.Exit, 0) << sign.Err;
  EXPECT_EQ(s.Run({"bundle", "verify", "--trust", s.Dir / "m.pub", bundle}).Exit, 0);
  EXPECT_EQ(s.Run({"bundle", "verify", "--trust", s.Dir / "k.pub", bundle}).Exit, 2);
#ifndef KIV_SANITIZED
  // An encrypted key (its derivation takes minisign's 1 GiB for a second or two): the password
  // on standard input signs, another is refused.
  ASSERT_EQ(kiv::test::RunShell("printf 'pw\\npw\\n' | minisign -G -p " + s.Dir / "e.pub" + " -s " +
                                    s.Dir / "e.key",
                                s.Dir / "eo", s.Dir / "ee")
                .Exit,
            0);
  const auto wrong = s.Run({"bundle", "sign", "--key", s.Dir / "e.key", bundle}, "guess\n");
  EXPECT_EQ(wrong.Exit, 64);
  EXPECT_NE(wrong.Err.find("wrong password"), std::string::npos) << wrong.Err;
  ASSERT_EQ(s.Run({"bundle", "sign", "--key", s.Dir / "e.key", bundle}, "pw\n").Exit, 0);
  EXPECT_EQ(s.Run({"bundle", "verify", "--trust", s.Dir / "e.pub", bundle}).Exit, 0);
#endif
}
