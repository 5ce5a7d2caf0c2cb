// The command lines of kivprog and the two windows: the rules of the one table, the typed results
// the front ends get, and the help written from the table.
#include "Options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "ProgramVersion.h"
#include "TempDir.h"

namespace kiv::options {
namespace {

// What one command line led to, whichever parser read it, so that the tests can compare exit
// status and both streams without knowing the result type behind them.
struct TOutcome {
  std::optional<int> Exit;  // nullopt: parsed, the program goes on
  std::string Out, Err;
};

// Puts the arguments on one line for failure messages. An empty argument is written as '', so
// {"test", "--port", ""} reads as test --port '' and can be told from a missing value.
std::string Joined(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args)
    s += (s.empty() ? "" : " ") + (a.empty() ? "''" : a);
  return s;
}

// args as the program gets them after its name; a window is named by its program first.
TOutcome Parsed(std::vector<std::string> args) {
  // Picks the parser by the first argument. Windows, runs and history commands go straight to
  // theirs, and the rest passes through ParseKivprog first, which either ends the program or names
  // the command whose parser runs next. The streams collect what all parsers on that path wrote.
  std::ostringstream out, err;
  std::optional<int> exit;
  // Records a status when the result holds a TExit and leaves exit alone otherwise. It can
  // therefore be called for ParseKivprog's result and again for the command's: a recognised
  // command leaves nullopt, and the second call decides.
  const auto status = [&](const auto& result) {
    if (const TExit* done = std::get_if<TExit>(&result)) exit = done->Status;
  };
  // No arguments at all give an empty word, which matches none of the names below and reaches
  // ParseKivprog, where "no command given" is expected.
  const std::string first = args.empty() ? "" : args[0];
  if (first == "Kiv_Tool_" || first == "Kiv_Station") {
    // The window parsers take the arguments without the program name. The command words of
    // kivprog, by contrast, stay in args, because its parsers get them as well.
    args.erase(args.begin());
    if (first == "Kiv_Tool_")
      status(ParseToolOptions(args, out, err));
    else
      status(ParseStationOptions(args, out, err));
  } else if (first == "test" || first == "update" || first == "station") {
    // These commands skip ParseKivprog, so an error in their options is tested against their own
    // parser alone.
    status(ParseRunCommand(args, out, err));
  } else if (first == "history" || first == "report") {
    status(ParseHistoryCommand(args, out, err));
  } else {
    // The spoken forms, such as "help report", are turned into options before ParseKivprog sees
    // them. They arrive in this branch because their first word is "help" or "version", not a
    // command handled above.
    args = SpelledOut(args);
    const auto command = ParseKivprog(args, out, err);
    status(command);
    // The switch runs when ParseKivprog returned a command. If it returned a TExit instead, the
    // status is already recorded and no second parser may add to the output.
    if (const TCommands* id = std::get_if<TCommands>(&command)) switch (*id) {
        case Cmd::Test:
        case Cmd::Update:
        case Cmd::Station:
          status(ParseRunCommand(args, out, err));
          break;
        case Cmd::History:
        case Cmd::Report:
          status(ParseHistoryCommand(args, out, err));
          break;
        case Cmd::Ports:
          status(ParsePortsCommand(args, out, err));
          break;
        case Cmd::Image:
          status(ParseImageCommand(args, out, err));
          break;
        case Cmd::Sync:
          status(ParseSyncCommand(args, out, err));
          break;
        case Cmd::Audit:
          status(ParseAuditCommand(args, out, err));
          break;
        case Cmd::Fleet:
          status(ParseFleetCommand(args, out, err));
          break;
        case Cmd::BundleMake:
          status(ParseBundleMakeCommand(args, out, err));
          break;
        case Cmd::BundleShow:
          status(ParseBundleShowCommand(args, out, err));
          break;
        case Cmd::BundleKeygen:
          status(ParseBundleKeygenCommand(args, out, err));
          break;
        case Cmd::BundleSign:
          status(ParseBundleSignCommand(args, out, err));
          break;
        case Cmd::BundleVerify:
          status(ParseBundleVerifyCommand(args, out, err));
          break;
        case Cmd::BundlePublish:
          status(ParseBundlePublishCommand(args, out, err));
          break;
        case Cmd::BundlePromote:
          status(ParseBundlePromoteCommand(args, out, err));
          break;
        case Cmd::BundleStatus:
          status(ParseBundleStatusCommand(args, out, err));
          break;
        // A command that ParseKivprog knows but this switch does not would leave exit at nullopt
        // and look like a good parse, so it is reported as a failure here. A new command needs its
        // case above.
        default:
          ADD_FAILURE() << "no parse for " << Joined(args);
      }
  }
  return {exit, out.str(), err.str()};
}

// Each row is a command line that must be refused with the usage status, nothing on standard
// output, and an error whose first line is matched whole and whose next text is the right usage.
TEST(Options, UsageErrorsSayWhatIsWrongThenTheUsage) {
  // Usage is just the beginning of what follows the error line, enough to show whose usage was
  // printed without repeating the whole text.
  struct Case {
    std::vector<std::string> Args;
    std::string Err;  // the whole first line; the command's usage follows it
    std::string Usage;
  };
  const std::string test = "usage: kivprog test ", station = "usage: kivprog station ";
  const std::string history = "usage: kivprog history ", report = "usage: kivprog report ";
  const std::string tool = "usage: Kiv_Tool_ ", window = "usage: Kiv_Station ";
  // The overview starts with the usage of ports, so the rows without a known command, and the one
  // with --json before any command, expect this same beginning.
  const std::string overview = "usage: kivprog ports\n";
  // Many test and update rows carry --simulate because a run without a target is an error in
  // itself and could hide the one meant. An option in a value's place counts as a missing value:
  // "--json --trace" gives "--json needs FILE|-". A trailing comma makes an empty verdict, so
  // "passed," is refused for ''. 2026-02-30 has the form of a date but no such day exists.
  const Case cases[] = {
      // An option unknown, or one the command does not take.
      {{"test", "--simulate", "--bogus"}, "kivprog: unknown option --bogus", test},
      {{"test", "--simulate", "--force"}, "kivprog: test takes no --force", test},
      {{"update", "--simulate", "--power", "5"},
       "kivprog: update takes no --power",
       "usage: kivprog update "},
      {{"station", "--port", "x"}, "kivprog: station takes no --port", station},
      {{"ports", "--port", "x"}, "kivprog: ports takes no --port", "usage: kivprog ports\n"},
      {{"image", "--force"},
       "kivprog: image takes no --force",
       "usage: kivprog image [--image FILE] [--sha256 HEX] [--write FILE]\n"},
      {{"test", "--simulate", "--no-downgrade"}, "kivprog: test takes no --no-downgrade", test},
      {{"update", "--simulate", "--limits", "l.ini"},
       "kivprog: update takes no --limits",
       "usage: kivprog update "},
      {{"history", "--html", "x"}, "kivprog: history takes no --html", history},
      {{"report", "--html", "x", "--format", "csv"},
       "kivprog: --format takes html or json, not csv",
       report},
      {{"report", "--html", "x", "--format", "json"},
       "kivprog: --html writes HTML; name the file with --output",
       report},
      {{"report", "--html", "x", "--output", "y"},
       "kivprog: --html FILE is --format html --output FILE: give one",
       report},
      {{"--json", "x"}, "kivprog: --json goes after a command", overview},
      {{"Kiv_Tool_", "--watch", "d"}, "Kiv_Tool_: unknown option --watch", tool},
      {{"Kiv_Station", "--port", "x"}, "Kiv_Station: unknown option --port", window},
      // A value missing, also where the next argument is an option.
      {{"test", "--port"}, "kivprog: --port needs NAME", test},
      {{"test", "--simulate", "--json", "--trace"}, "kivprog: --json needs FILE|-", test},
      {{"station", "--job"}, "kivprog: --job needs test, update or update+test", station},
      {{"history", "--serial"}, "kivprog: --serial needs S", history},
      {{"Kiv_Station", "--watch"}, "Kiv_Station: --watch needs DIR|PATTERN", window},
      // A value not among the choices.
      {{"test", "--simulate", "--power", "12"}, "kivprog: --power takes 3.3 or 5, not 12", test},
      {{"station", "--job", "flash"},
       "kivprog: --job takes test, update or update+test, not flash",
       station},
      {{"history", "--job", "update+test"},
       "kivprog: --job takes test or update, not update+test",
       history},
      {{"history", "--format", "xml"},
       "kivprog: --format takes table, csv, json or junit, not xml",
       history},
      // An empty value where only --db takes one.
      {{"test", "--port", ""}, "kivprog: --port needs NAME, not an empty value", test},
      {{"test", "--simulate="}, "kivprog: --simulate needs SWITCH,..., not an empty value", test},
      {{"station", "--watch", ""},
       "kivprog: --watch needs DIR|PATTERN, not an empty value",
       station},
      {{"report", "--html", ""}, "kivprog: --html needs FILE|-, not an empty value", report},
      // Given twice where only --port and --simulate repeat (and not in the workbench).
      {{"test", "--simulate", "--json", "a", "--json", "b"},
       "kivprog: --json given more than once",
       test},
      {{"update", "--simulate", "--force", "--force"},
       "kivprog: --force given more than once",
       "usage: kivprog update "},
      {{"station", "--db", "a", "--db", "b"}, "kivprog: --db given more than once", station},
      {{"history", "--serial", "KP-1", "--serial", "KP-2"},
       "kivprog: --serial given more than once",
       history},
      {{"report", "--html", "r", "--since", "2025-12-01", "--since", "2025-12-02"},
       "kivprog: --since given more than once",
       report},
      // Dates are read as the options are: not a date, or a period that ends before it begins.
      {{"history", "--until", "2026-02-30"},
       "kivprog: --until takes YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ, not 2026-02-30",
       history},
      {{"history", "--since", "2026-01-02", "--until", "2026-01-01T23:59:59Z"},
       "kivprog: --since lies after --until",
       history},
      {{"history", "--verdict", ""},
       "kivprog: --verdict needs V[,V...], not an empty value",
       history},
      {{"history", "--format", "csv", "--readings", "--readings"},
       "kivprog: --readings given more than once",
       history},
      {{"Kiv_Tool_", "--simulate", "--simulate=x"},
       "Kiv_Tool_: --simulate given more than once",
       tool},
      {{"Kiv_Station", "--start", "--start"}, "Kiv_Station: --start given more than once", window},
      // Values written the wrong way, and plain arguments where none belong.
      {{"test", "--port=x"},
       "kivprog: --port takes its value as the next argument: --port NAME",
       test},
      {{"test", "--simulate", "--trace=1"}, "kivprog: --trace takes no value", test},
      {{"test", "--simulate", "extra"}, "kivprog: unexpected argument extra", test},
      {{"Kiv_Station", "4262315"}, "Kiv_Station: unexpected argument 4262315", window},
      // What a command needs.
      {{"test"}, "kivprog: test needs --port NAME, --all or --simulate[=SWITCH,...]", test},
      {{"update", "--force"},
       "kivprog: update needs --port NAME, --all or --simulate[=SWITCH,...]",
       "usage: kivprog update "},
      {{"report", "--serial", "KP-1"},
       "kivprog: report needs --html FILE|- or --output FILE|-",
       report},
      {{"test", "--port", "a", "--simulate"},
       "kivprog: a single run takes --port or --simulate, not both",
       test},
      {{"test", "--all", "--trace"}, "kivprog: --trace follows a single port", test},
      {{"test", "--port", "a", "--match", "usb-KIV*"}, "kivprog: --match goes with --all", test},
      {{"station", "--sha256", std::string(64, 'a')},
       "kivprog: --sha256 goes with --image",
       station},
      {{"station", "--image", "f", "--sha256", "a1"},
       "kivprog: --sha256 takes the 64 hex digits of a SHA-256, not a1",
       station},
      {{"history", "--readings"}, "kivprog: --readings goes with --format csv", history},
      {{"history", "--local", "--format", "csv"},
       "kivprog: --local goes with the table (--format table)",
       history},
      {{"history", "--wide", "--format", "json"},
       "kivprog: --wide goes with the table (--format table)",
       history},
      // Counts and verdicts are read here, once.
      {{"report", "--html", "r.html", "--subgroup", "1"},
       "kivprog: --subgroup takes day or a number of runs from 2 to 1000, not 1",
       report},
      {{"history", "--subgroup", "5"}, "kivprog: history takes no --subgroup", history},
      {{"history", "--limit", "0"},
       "kivprog: --limit takes a number of runs from 1 to 1000000000, not 0",
       history},
      {{"report", "--html", "r.html", "--verdict", "passed,"},
       "kivprog: unknown verdict '' (one of PASS, FAIL, ERROR, passed, errors-found, written, "
       "up-to-date, newer-kept, failed, interrupted)",
       report},
      {{"history", "--verdict", "good"},
       "kivprog: unknown verdict good (one of PASS, FAIL, ERROR, passed, errors-found, written, "
       "up-to-date, newer-kept, failed, interrupted)",
       history},
      // Who, where and for what: bounded, printable, and never echoed back.
      {{"test", "--simulate", "--operator", std::string(200000, 'A')},
       "kivprog: --operator is longer than 128 characters",
       test},
      {{"station", "--order", "PO\x1b[2J"}, "kivprog: --order holds control characters", station},
      {{"update", "--simulate", "--station-name", "line\xff"},
       "kivprog: --station-name is not UTF-8",
       "usage: kivprog update "},
      // kivprog without a command it knows.
      {{}, "kivprog: no command given", overview},
      {{"frobnicate"}, "kivprog: unknown command frobnicate", overview},
      {{"-x"}, "kivprog: unknown option -x", overview},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.Args));
    const TOutcome r = Parsed(c.Args);
    // Compared as an optional, so a command line that was wrongly accepted shows up as nullopt
    // rather than as some other status.
    EXPECT_EQ(r.Exit, Exit::Usage);
    EXPECT_EQ(r.Out, "");
    // If the error had no line break, find would give npos and substr would take the whole text,
    // so the comparison still works on a message of one line.
    EXPECT_EQ(r.Err.substr(0, r.Err.find('\n')), c.Err);
    // Starts right after the first line break and compares as many characters as the expected
    // beginning has. Without a line break npos + 1 wraps to 0, so the error line itself is
    // compared with the usage and the check fails instead of throwing.
    EXPECT_EQ(r.Err.substr(r.Err.find('\n') + 1, c.Usage.size()), c.Usage);
  }
}

// The bundle and central store commands: what each needs, and every value read before anything
// is touched.
TEST(Options, BundleAndCentralCommandsSayWhatIsWrongThenTheUsage) {
  struct Case {
    std::vector<std::string> Args;
    std::string Err;  // the whole first line
  };
  // A bundle make that lacks nothing but --version, so a row built on it fails for its version or
  // for what it adds.
  const std::vector<std::string> make = {"bundle", "make", "--out", "b.kivb", "--name", "line-3"};
  // Puts the common words in front of the row's own, because the parser expects "bundle make"
  // first: made({"--version", "0"}) becomes bundle make --out b.kivb --name line-3 --version 0.
  const auto made = [&](std::vector<std::string> more) {
    more.insert(more.begin(), make.begin(), make.end());
    return more;
  };
  // The upper bound is 2^53 - 1. The rows try one above it, a longer number, zero, a trailing
  // letter and a minus sign, and all get this one message.
  const std::string versions = "kivprog: --version takes a whole number from 1 to 9007199254740991";
  // "-3" after --version is taken as a value and refused for its range, while "--force" in the
  // same place counts as an option, so the value is missing. The limit of audit ends lower than
  // that of history: 1000000000 is refused here, while history's message names it as its highest
  // number.
  const Case cases[] = {
      {{"bundle", "make", "--version", "1", "--out", "b"},
       "kivprog: bundle make needs --name NAME"},
      {{"bundle", "make", "--name", "n", "--version", "1"},
       "kivprog: bundle make needs --out FILE"},
      {made({}), "kivprog: bundle make needs --version N"},
      {made({"--version", "0"}), versions},
      {made({"--version", "9007199254740992"}), versions},
      {made({"--version", "12345678901234567"}), versions},
      {made({"--version", "7a"}), versions},
      {made({"--version", "-3"}), versions},
      {made({"--version", "--force"}), "kivprog: --version needs N"},
      {{"bundle", "make", "--out", "b", "--version", "1", "--name", "a\x01b"},
       "kivprog: --name holds control characters"},
      {made({"--version", "1", "--sha256", std::string(64, 'a')}),
       "kivprog: --sha256 goes with --image"},
      {{"bundle", "show"}, "kivprog: no bundle file given"},
      {{"bundle", "show", "a", "b"}, "kivprog: one bundle file at a time"},
      {{"bundle", "keygen", "--public", "k.pub"}, "kivprog: bundle keygen needs --secret FILE"},
      {{"bundle", "sign", "b"}, "kivprog: bundle sign needs --key FILE"},
      {{"bundle", "sign", "--key", "k"}, "kivprog: no bundle file given"},
      {{"bundle", "verify", "b"}, "kivprog: bundle verify needs --trust FILE"},
      {{"bundle", "publish", "--group", "g"},
       "kivprog: bundle publish takes one FILE, the signed bundle"},
      {{"bundle", "publish", "f"}, "kivprog: bundle publish needs --group NAME"},
      {{"bundle", "promote", "--group", "g", "0"},
       "kivprog: bundle promote takes one VERSION, a published bundle's number"},
      {{"bundle", "promote", "--group", "g", "3", "4"},
       "kivprog: bundle promote takes one VERSION, a published bundle's number"},
      {{"bundle", "promote", "3"}, "kivprog: bundle promote needs --group NAME"},
      {{"bundle", "status", "--group", "g"}, "kivprog: bundle status takes no --group"},
      {{"audit", "check"}, "kivprog: audit takes one word, verify, not check"},
      {{"audit", "--kind", "deleted"},
       "kivprog: --kind takes one of published, promoted, applied, refused, key-added, "
       "key-removed, control, not deleted"},
      {{"audit", "--until", "2026-02-30"},
       "kivprog: --until takes YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ, not 2026-02-30"},
      {{"audit", "--limit", "0"}, "kivprog: --limit takes a number of rows from 1, not 0"},
      {{"audit", "--limit", "1000000000"},
       "kivprog: --limit takes a number of rows from 1, not 1000000000"},
      {{"audit", "verify", "--format", "json"},
       "kivprog: audit verify walks the whole chain and takes only --db"},
      {{"audit", "verify", "--kind", "applied"},
       "kivprog: audit verify walks the whole chain and takes only --db"},
      {{"fleet", "--format", "csv"}, "kivprog: --format takes table or json, not csv"},
      {{"fleet", "--db", ""}, "kivprog: --db needs URI, not an empty value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.Args));
    const TOutcome r = Parsed(c.Args);
    EXPECT_EQ(r.Exit, Exit::Usage);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err.substr(0, r.Err.find('\n')), c.Err);
    // Bundle commands have two words and the others one: {"bundle", "sign", "b"} gives "usage:
    // kivprog bundle sign", {"audit", "check"} gives "usage: kivprog audit". A bundle row must
    // therefore hold at least two words, or Args[1] would be read past the end.
    const std::string usage =
        "usage: kivprog " + c.Args[0] + (c.Args[0] == "bundle" ? " " + c.Args[1] : "");
    EXPECT_EQ(r.Err.substr(r.Err.find('\n') + 1, usage.size()), usage);
  }
}

// The accepted counterparts of the rows above: each parser's result is unpacked and its fields
// compared, including those left at their defaults.
TEST(Options, BundleAndCentralCommandsTyped) {
  std::ostringstream out, err;
  // Works for every parser whose variant has the command type first and TExit after it. The type
  // is taken from the result itself, with decay_t removing the const reference that
  // variant_alternative_t could not handle.
  const auto parsed = [&](const auto& result) {
    using T = std::variant_alternative_t<0, std::decay_t<decltype(result)>>;
    EXPECT_TRUE(std::holds_alternative<T>(result)) << err.str();
    // After a refusal an empty command is returned, since std::get would throw. The expectation
    // above has already reported the error text, and the test goes on to its other checks.
    return std::holds_alternative<T>(result) ? std::get<T>(result) : T{};
  };
  // The version is the highest one accepted, one below the first number refused in the test above.
  const TBundleMakeCommand make = parsed(ParseBundleMakeCommand(
      {"bundle", "make", "--name", "line-3", "--version", "9007199254740991", "--out", "b.kivb",
       "--power", "5", "--job", "update+test", "--no-downgrade", "--image", "i.hex"},
      out, err));
  // PowerIndex is the position among the choices of --power, 3.3 and 5, so "5" gives 1.
  EXPECT_EQ(std::tuple(make.Name, make.Version, make.Out, make.PowerIndex, make.Job),
            std::tuple("line-3", std::int64_t{9007199254740991}, "b.kivb", 1, TJob::UpdateTest));
  EXPECT_TRUE(make.NoDowngrade);
  EXPECT_FALSE(make.RequireRecord);
  // --image may stand without --sha256, which is then left unset. The other way round is refused.
  EXPECT_EQ(std::tuple(make.Image, make.Sha256, make.Limits),
            std::tuple(std::optional<std::string>("i.hex"), std::nullopt, std::nullopt));
  // Leading zeros in a version are allowed: "007" is 7. Without --power and --job the command gets
  // index 0 and the test job.
  const TBundleMakeCommand plain = parsed(ParseBundleMakeCommand(
      {"bundle", "make", "--name", "n", "--version", "007", "--out", "o"}, out, err));
  EXPECT_EQ(std::tuple(plain.Version, plain.PowerIndex, plain.Job), std::tuple(7, 0, TJob::Test));

  // A signed bundle replaces the unsigned one unless --out names another file.
  EXPECT_EQ(parsed(ParseBundleSignCommand({"bundle", "sign", "--key", "k", "b"}, out, err)).Out,
            "b");
  // The bundle file may stand before or after the options. Here it comes first, and --out keeps
  // the input file from being the target.
  EXPECT_EQ(
      parsed(ParseBundleSignCommand({"bundle", "sign", "b", "--key", "k", "--out", "s"}, out, err))
          .Out,
      "s");
  // VERSION is a plain argument, found here between the command words and --group. An omitted --db
  // stays nullopt, which differs from an empty one.
  const TBundlePromoteCommand promote =
      parsed(ParseBundlePromoteCommand({"bundle", "promote", "12", "--group", "line-3"}, out, err));
  EXPECT_EQ(std::tuple(promote.Version, promote.Group, promote.Db),
            std::tuple(12, "line-3", std::nullopt));
  const TBundlePublishCommand publish = parsed(ParseBundlePublishCommand(
      {"bundle", "publish", "--group", "g", "f.kivb", "--db", "postgresql://h/d"}, out, err));
  // Without --canary the field is an empty string, whereas --db is an optional that tells given
  // from not given.
  EXPECT_EQ(std::tuple(publish.File, publish.Group, publish.Canary, publish.Db),
            std::tuple("f.kivb", "g", "", std::optional<std::string>("postgresql://h/d")));

  const TAuditCommand audit =
      parsed(ParseAuditCommand({"audit", "--kind", "key-added", "--since", "2026-01-01", "--until",
                                "2026-01-01", "--limit", "999999999", "--format", "json"},
                               out, err));
  EXPECT_EQ(audit.Kind, results::TAuditKind::KeyAdded);
  // Both are dereferenced next, so the test has to stop here if either is missing.
  ASSERT_TRUE(audit.Since && audit.Until);
  // The --until day counts whole.
  EXPECT_EQ(std::tuple(audit.Since->Ms, audit.Until->Ms),
            std::tuple(1767225600000, 1767225600000 + 86'400'000));
  // 999999999 is the largest limit audit takes; the next number is refused.
  EXPECT_EQ(std::tuple(audit.Limit, audit.Format, audit.Verify),
            std::tuple(std::optional<std::int64_t>(999999999), TFormat::Json, false));
  // --format table is accepted beside verify, although --format json is refused there.
  const TAuditCommand verify =
      parsed(ParseAuditCommand({"audit", "verify", "--format", "table", "--db", "u"}, out, err));
  EXPECT_EQ(std::tuple(verify.Verify, verify.Db),
            std::tuple(true, std::optional<std::string>("u")));
  EXPECT_EQ(parsed(ParseFleetCommand({"fleet", "--format", "json"}, out, err)).Format,
            TFormat::Json);
  // Without --format, fleet prints a table.
  EXPECT_EQ(parsed(ParseFleetCommand({"fleet"}, out, err)).Format, TFormat::Table);
}

// Two reports into one file would leave one of them, or a mix: refused before any run, by
// whatever name the file goes.
TEST(Options, JsonAndJunitIntoOneFileIsAUsageError) {
  const test::TTempDir dir;
  std::filesystem::create_directory(dir.Path / "sub");
  // The file has to exist so that the link made next leads to something. r.json is not created by
  // the test, so the rows with it show that names of files not yet there are compared as well.
  test::WriteText(dir / "there.json", "");
  std::filesystem::create_symlink(dir / "there.json", dir / "link.json");
  // Joining paths does not normalise them, so the "." stays in the text and the two names differ
  // as strings while meaning one file.
  const std::string dot = (dir.Path / "." / "r.json").string();
  // Commands defaults to both commands, and the rows that write to standard output narrow it to
  // test. Two reports to "-" count as one target just as a shared file does.
  const struct {
    std::string Json, Junit;
    bool Refused;
    std::vector<std::string> Commands = {"test", "station"};
  } cases[] = {
      {dir / "r.json", dir / "r.json", true},
      {dir / "r.json", dot, true},
      {dir / "r.json", (dir.Path / "sub" / ".." / "r.json").string(), true},
      {dir / "there.json", dir / "link.json", true},
      {"-", "-", true, {"test"}},
      {dir / "r.json", dir / "r.xml", false},
      {dir / "r.json", dir / "sub/r.json", false},
      {"-", dir / "r.xml", false, {"test"}},
  };
  for (const auto& c : cases) {
    for (const std::string& command : c.Commands) {
      std::vector<std::string> args = {command, "--json", c.Json, "--junit", c.Junit};
      // A test needs a target, and without one it would be refused for that reason instead. A
      // station runs without any.
      if (command == "test") args.push_back("--simulate");
      SCOPED_TRACE(Joined(args));
      const TOutcome r = Parsed(args);
      if (c.Refused) {
        EXPECT_EQ(r.Exit, Exit::Usage);
        EXPECT_EQ(r.Err.substr(0, r.Err.find('\n')), "kivprog: --json and --junit name one file");
      } else {
        // Two different files must get through, even when they share a name in different folders,
        // as r.json and sub/r.json do.
        EXPECT_EQ(r.Exit, std::nullopt) << r.Err;
      }
    }
  }
  // The same file by a relative name from where the program runs.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path);
  // Neither name has a folder, so both have to be resolved against the working folder before
  // r.json and ./r.json can be found equal.
  EXPECT_EQ(Parsed({"test", "--simulate", "--json", "r.json", "--junit", "./r.json"}).Exit,
            Exit::Usage);
  // Here a relative name meets an absolute link to the same file, so resolving the folder alone is
  // not enough: the link has to be followed too.
  EXPECT_EQ(
      Parsed({"test", "--simulate", "--json", "there.json", "--junit", dir / "link.json"}).Exit,
      Exit::Usage);
  std::filesystem::current_path(previous);
}

// Help and version must end the parse with status Ok and an empty error stream, even when other
// arguments on the line are wrong.
TEST(Options, HelpAndVersionWinWhereverTheyStand) {
  struct Case {
    std::vector<std::string> Args;
    std::string Out;  // how standard output begins
  };
  const std::string version = ProgramVersion;
  // --help is not swallowed as the value of --power, and the unknown --bogus before it is not
  // reported. A bad value after it, "--job flash", is ignored in the same way. Where --version and
  // --help are both given, the row with --version first expects the version.
  const Case cases[] = {
      {{"--help"}, "usage: kivprog ports\n"},
      {{"-h"}, "usage: kivprog ports\n"},
      {{"--version"}, "kivprog " + version + "\n"},
      // As people type them.
      {{"help"}, "usage: kivprog ports\n"},
      {{"version"}, "kivprog " + version + "\n"},
      {{"help", "report"}, "usage: kivprog report (--html FILE|- | --output FILE|-) "},
      {{"help", "history", "--serial"}, "usage: kivprog history "},
      {{"ports", "-h"}, "usage: kivprog ports\n"},
      {{"test", "--bogus", "--power", "--help"}, "usage: kivprog test "},
      {{"station", "--help", "--job", "flash"}, "usage: kivprog station "},
      {{"report", "-h"}, "usage: kivprog report (--html FILE|- | --output FILE|-) "},
      {{"Kiv_Tool_", "-platform", "offscreen", "--version", "--help"},
       "Kiv_Tool_ " + version + "\n"},
      {{"Kiv_Tool_", "--x", "-h"}, "usage: Kiv_Tool_ "},
      {{"Kiv_Station", "--version"}, "Kiv_Station " + version + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.Args));
    const TOutcome r = Parsed(c.Args);
    EXPECT_EQ(r.Exit, Exit::Ok);
    // Compares just the beginning, as long as the expected text, so help may go on after its usage
    // line.
    EXPECT_EQ(r.Out.substr(0, c.Out.size()), c.Out);
    EXPECT_EQ(r.Err, "");
  }
}

// Follows accepted command lines of runs, history, reports and both windows into the fields the
// front ends read.
TEST(Options, TypedResults) {
  // Each call has its own streams, so the message shows the errors of that line alone. A refused
  // line gives a default command, so the checks after it can still run.
  const auto run = [](std::vector<std::string> args) {
    std::ostringstream out, err;
    const auto r = ParseRunCommand(args, out, err);
    EXPECT_TRUE(std::holds_alternative<TRunCommand>(r)) << Joined(args) << "\n" << err.str();
    return std::holds_alternative<TRunCommand>(r) ? std::get<TRunCommand>(r) : TRunCommand{};
  };
  const TRunCommand single = run({"test", "--port", "/dev/ttyUSB0", "--power", "5", "--trace"});
  EXPECT_EQ(single.Ports, std::vector<std::string>{"/dev/ttyUSB0"});
  EXPECT_EQ(single.PowerIndex, 1);
  EXPECT_TRUE(single.Trace);
  EXPECT_EQ(single.Command, Cmd::Test);
  EXPECT_EQ(single.Job, TJob::Test);
  EXPECT_FALSE(single.Lanes());
  // Without --db the field is unset. The lanes below give it empty, and the front end has to keep
  // the two apart.
  EXPECT_FALSE(single.Db);

  // Lanes of stand-ins, each with its switches; an empty --db records nothing.
  const TRunCommand lanes = run({"update", "--simulate=low=MISO", "--simulate", "--port", "a",
                                 "--force", "--json", "-", "--junit", "j.xml", "--db", ""});
  EXPECT_EQ(lanes.Simulate, (std::vector<std::string>{"low=MISO", ""}));
  EXPECT_EQ(lanes.Ports, std::vector<std::string>{"a"});
  EXPECT_TRUE(lanes.Force);
  EXPECT_EQ(lanes.Json, "-");
  EXPECT_EQ(lanes.Junit, "j.xml");
  EXPECT_EQ(lanes.Db, "");
  EXPECT_EQ(lanes.Job, TJob::Update);
  EXPECT_TRUE(lanes.Lanes());
  // --all counts as lanes by itself, whatever number of ports the machine turns out to have.
  EXPECT_TRUE(run({"test", "--all"}).Lanes());

  const TRunCommand station =
      run({"station", "--job", "update+test", "--watch", "/tmp/p/usb-KIV*"});
  EXPECT_EQ(station.Command, Cmd::Station);
  EXPECT_EQ(station.Job, TJob::UpdateTest);
  // The pattern is kept as typed; reading the options does not expand it.
  EXPECT_EQ(station.Watch, "/tmp/p/usb-KIV*");
  // --match can be repeated, and the patterns keep their order.
  EXPECT_EQ(run({"station", "--match", "usb-KIV*", "--match", "16c0:05e1"}).Match,
            (std::vector<std::string>{"usb-KIV*", "16c0:05e1"}));
  EXPECT_EQ(run({"update", "--all", "--match", "*"}).Match, std::vector<std::string>{"*"});
  EXPECT_EQ(run({"station"}).Job, TJob::Test);

  // These two streams serve the rest of the test, so the error text in a later message can also
  // hold what earlier calls wrote.
  std::ostringstream out, err;
  const auto history = ParseHistoryCommand(
      {"history", "--verdict", "passed,failed", "--format", "csv", "--readings", "--since",
       "2026-01-01", "--job", "update", "--db", "x.db", "--limit", "20"},
      out, err);
  // A failed parse must stop the test here, because std::get on the next line would throw. h then
  // refers into history, which lives until the end of the test.
  ASSERT_TRUE(std::holds_alternative<THistoryCommand>(history)) << err.str();
  const THistoryCommand& h = std::get<THistoryCommand>(history);
  EXPECT_EQ(h.Command, Cmd::History);
  EXPECT_EQ(h.Verdicts, (std::vector<TVerdict>{TVerdict::Passed, TVerdict::Failed}));
  EXPECT_EQ(h.Limit, 20);
  EXPECT_EQ(h.Format, TFormat::Csv);
  EXPECT_TRUE(h.Readings);
  ASSERT_TRUE(h.Since);
  // The text is kept as typed beside the time worked out from it. An omitted --until stays unset,
  // which leaves the period open at its end.
  EXPECT_EQ(h.Since->Text, "2026-01-01");
  EXPECT_EQ(h.Since->Ms, 1767225600000);  // its day's start, UTC
  EXPECT_FALSE(h.Until);
  EXPECT_EQ(h.Job, TJob::Update);
  EXPECT_EQ(h.Db, "x.db");
  // The report's formats are spelled as history's; --html FILE is HTML into FILE.
  const auto report = [&](const std::vector<std::string>& args) {
    const auto parsed = ParseHistoryCommand(args, out, err);
    EXPECT_TRUE(std::holds_alternative<THistoryCommand>(parsed)) << err.str();
    return std::get<THistoryCommand>(parsed);
  };
  const THistoryCommand json = report({"report", "--format", "json", "--output", "-"});
  // OutputOption holds the spelling that named the file, --output here and --html below, though
  // both fill the same Output field.
  EXPECT_EQ(std::tuple(json.Command, json.Format, json.Output, json.OutputOption),
            std::tuple(Cmd::Report, TFormat::Json, std::optional<std::string>("-"), "--output"));
  const THistoryCommand html = report({"report", "--html", "r.html"});
  EXPECT_EQ(std::tuple(html.Format, html.Output, html.OutputOption),
            std::tuple(TFormat::Html, std::optional<std::string>("r.html"), "--html"));
  // A report with --output and no --format is HTML.
  EXPECT_EQ(report({"report", "--output", "r.html"}).Format, TFormat::Html);
  EXPECT_EQ(FormatName(TFormat::Json), "json");
  // Returns the number of runs in a subgroup, or -1 for a refused line. That cannot be mistaken
  // for a result, since 0 stands for grouping by day and counts start at 2.
  const auto subgrouped = [&](std::vector<std::string> more) {
    std::vector<std::string> args{"report", "--html", "r.html"};
    args.insert(args.end(), more.begin(), more.end());
    const auto r = ParseHistoryCommand(args, out, err);
    EXPECT_TRUE(std::holds_alternative<THistoryCommand>(r)) << err.str();
    return std::holds_alternative<THistoryCommand>(r) ? std::get<THistoryCommand>(r).SubgroupRuns
                                                      : -1;
  };
  EXPECT_EQ(subgrouped({}), 0);
  // "day" gives the same 0 as leaving the option out.
  EXPECT_EQ(subgrouped({"--subgroup", "day"}), 0);
  EXPECT_EQ(subgrouped({"--subgroup", "25"}), 25);

  // The words every summary prints stand for the verdicts they show, in any case, as do the run
  // object's; a verdict named twice is asked for once.
  using V = TVerdict;
  // Note the near twins: "fail" is the summary word for errors-found alone, while the verdict
  // "failed" belongs to "error", together with interrupted. In "passed,pass" the first word adds
  // Passed and the second adds the three others, leaving a list of four without a repeat.
  const std::vector<std::pair<std::string, std::vector<TVerdict>>> words = {
      {"PASS", {V::Passed, V::Written, V::UpToDate, V::NewerKept}},
      {"fail", {V::ErrorsFound}},
      {"Error", {V::Failed, V::Interrupted}},
      {"ERRORS-FOUND,Up-To-Date", {V::ErrorsFound, V::UpToDate}},
      {"passed,pass", {V::Passed, V::Written, V::UpToDate, V::NewerKept}},
  };
  for (const auto& [given, verdicts] : words) {
    const auto parsed = ParseHistoryCommand({"history", "--verdict", given}, out, err);
    ASSERT_TRUE(std::holds_alternative<THistoryCommand>(parsed)) << given << err.str();
    // Compares vectors, so the order of the verdicts is checked as well as the set.
    EXPECT_EQ(std::get<THistoryCommand>(parsed).Verdicts, verdicts) << given;
  }

  // The windows' raw command lines: Qt's options with their values, in both spellings, are
  // skipped; the workbench leaves plain arguments to its hidden start.
  const auto tool =
      ParseToolOptions({"-platform", "offscreen", "4262315", "--simulate=hv=1", "-style=fusion",
                        "--display", ":0", "-reverse", "-", "--port", "/dev/pts/7"},
                       out, err);
  ASSERT_TRUE(std::holds_alternative<TToolOptions>(tool)) << err.str();
  // As in runs, the value begins after the first equals sign, so "--simulate=hv=1" gives "hv=1".
  EXPECT_EQ(std::get<TToolOptions>(tool).Simulate, "hv=1");
  EXPECT_EQ(std::get<TToolOptions>(tool).Port, "/dev/pts/7");
  const auto plain = ParseToolOptions({"4262315"}, out, err);
  ASSERT_TRUE(std::holds_alternative<TToolOptions>(plain));
  EXPECT_FALSE(std::get<TToolOptions>(plain).Simulate);

  // The bare --simulate does not take the -platform after it as its value, because its switches
  // come after an equals sign. Unlike the workbench, this window lets --simulate repeat, one entry
  // for each.
  const auto window = ParseStationOptions(
      {"--simulate", "-platform", "offscreen", "--simulate=silence@A0", "--start", "--watch", "d"},
      out, err);
  ASSERT_TRUE(std::holds_alternative<TWindowOptions>(window)) << err.str();
  const TWindowOptions& w = std::get<TWindowOptions>(window);
  EXPECT_EQ(w.Simulate, (std::vector<std::string>{"", "silence@A0"}));
  EXPECT_TRUE(w.Start);
  EXPECT_EQ(w.Watch, "d");
}

// Every command's help and usage name every option it takes and every exit status it has; the
// help of a run describes lanes; no line outgrows a terminal.
TEST(Options, HelpIsWrittenFromTheTable) {
  // Walks the same tables that the parser and the help are made from, so a new command or option
  // is checked here without a new row in this test.
  for (const TCommand& c : CommandTable()) {
    SCOPED_TRACE(std::string(c.Program) + " " + std::string(c.Name));
    const std::string help = HelpText(c.Id), usage = UsageText(c.Id);
    EXPECT_EQ(help.substr(0, usage.size()), usage);
    std::set<std::string_view> names;
    for (const TOption& o : OptionTable()) {
      // Commands is a set of bits with one for each command, so this skips the options that the
      // current command does not take.
      if (!(o.Commands & c.Id)) continue;
      // One row per option and command: the parser would see only the first.
      EXPECT_TRUE(names.insert(o.Name).second) << o.Name << " has two rows";
      EXPECT_NE(help.find(std::string(o.Name)), std::string::npos) << o.Name;
      // --help is required in the full help but may be missing from the usage lines. The check
      // after the loop makes sure that each command takes it at all.
      if (o.Name != "--help") {
        EXPECT_NE(usage.find(std::string(o.Name)), std::string::npos) << o.Name;
      }
    }
    EXPECT_TRUE(names.count("--help"));
    for (const auto& [status, meaning] : c.Exits)
      EXPECT_NE(help.find("\n  " + std::to_string(status) + " "), std::string::npos) << status;
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);)
      EXPECT_LE(line.size(), 80u) << line;
  }
  for (const TCommands run : {Cmd::Test, Cmd::Update}) {
    EXPECT_NE(HelpText(run).find("lane per programmer"), std::string::npos);
  }
  // The overview: every command, and every option any of them takes.
  const std::string overview = HelpText(Cmd::Kivprog);
  for (const TCommand& c : CommandTable()) {
    // Leaves out the windows, which are programs of their own, and the nameless row of kivprog
    // itself.
    if (c.Program == "kivprog" && !c.Name.empty()) {
      EXPECT_NE(overview.find("kivprog " + std::string(c.Name)), std::string::npos) << c.Name;
    }
  }
  for (const TOption& o : OptionTable()) {
    // Clears the bits of the two windows and asks whether any command is left. An option that just
    // the windows take gives 0 and need not be in kivprog's overview, while one shared with a
    // kivprog command must be.
    if (o.Commands & ~(Cmd::StationWindow | Cmd::ToolWindow)) {
      EXPECT_NE(overview.find(std::string(o.Name)), std::string::npos) << o.Name;
    }
  }
}

}  // namespace
}  // namespace kiv::options
