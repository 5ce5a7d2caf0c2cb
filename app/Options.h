#pragma once

// The command lines of kivprog's commands and of the two windows: one table says which options
// each takes and how, the parser applies it, and every help text is written from it, so what the
// help says and what the parser takes cannot part. Standard library only.

#include <cstdint>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "CentralFacts.h"
#include "ExitStatus.h"
#include "Outcome.h"

namespace kiv::options {

// The commands, one bit each, so an option names all that take it.
using TCommands = unsigned;
namespace Cmd {
inline constexpr TCommands Kivprog = 1u << 0;  // kivprog before a command: --help, --version
inline constexpr TCommands Ports = 1u << 1;
inline constexpr TCommands Image = 1u << 2;
inline constexpr TCommands Test = 1u << 3;
inline constexpr TCommands Update = 1u << 4;
inline constexpr TCommands Station = 1u << 5;
inline constexpr TCommands History = 1u << 6;
inline constexpr TCommands Report = 1u << 7;
inline constexpr TCommands StationWindow = 1u << 8;  // Kiv_Station
inline constexpr TCommands ToolWindow = 1u << 9;     // Kiv_Tool_
inline constexpr TCommands Sync = 1u << 10;
inline constexpr TCommands Audit = 1u << 12;  // the central store's audit of changes
inline constexpr TCommands Fleet = 1u << 13;  // the stations' heartbeats
// A bundle into the central store for a station group, and what the groups run.
inline constexpr TCommands BundlePublish = 1u << 18;
inline constexpr TCommands BundlePromote = 1u << 19;
inline constexpr TCommands BundleStatus = 1u << 20;
// kivprog bundle SUBCOMMAND: each its own command, named "bundle SUBCOMMAND".
inline constexpr TCommands BundleMake = 1u << 11;
inline constexpr TCommands BundleShow = 1u << 14;
inline constexpr TCommands BundleKeygen = 1u << 15;
inline constexpr TCommands BundleSign = 1u << 16;
inline constexpr TCommands BundleVerify = 1u << 17;
inline constexpr TCommands Bundles =
    BundleMake | BundleShow | BundleKeygen | BundleSign | BundleVerify;
}  // namespace Cmd

// How an option takes its value.
enum class TTakes {
  Nothing,   // a flag
  Next,      // the next argument: --port NAME
  Attached,  // optional, attached: --simulate or --simulate=VALUE
};

// Whether a command can do without the option.
enum class TNeed {
  No,
  Always,  // the command needs it
  OneOf,   // the command needs at least one of the options it marks so
};

// The names of the options that the programs speak of in their own messages; the table names
// them so too.
namespace name {
inline constexpr std::string_view Html = "--html";
inline constexpr std::string_view Json = "--json";
inline constexpr std::string_view Junit = "--junit";
inline constexpr std::string_view Output = "--output";
}  // namespace name

struct TOption {
  std::string_view Name{};   // "--port"
  std::string_view Short{};  // "-h", or empty
  TTakes Takes = TTakes::Nothing;
  // What the help calls the value ("NAME", "FILE|-"); with choices, the choices are shown.
  std::string_view Value{};
  std::vector<std::string_view> Choices{};  // empty: any value
  bool Repeats = false;
  bool EmptyAllowed = false;
  TNeed Need = TNeed::No;
  TCommands Commands = 0;
  std::string_view Help{};  // one paragraph; the help wraps it
};

struct TCommand {
  TCommands Id = 0;
  std::string_view Program{};  // "kivprog", "Kiv_Station", "Kiv_Tool_"
  std::string_view Name{};     // "test"; empty for kivprog alone and for the windows
  std::string_view Summary{};  // what it does, in one line
  std::string_view About{};    // the help's further paragraphs, or empty
  // Plain arguments are left to the program (the workbench's hidden start reads them); otherwise
  // one is a usage error.
  bool PlainArguments = false;
  std::string_view PlainName{};  // what the usage calls them ("BUNDLE"); empty: not shown
  // Qt's own options (-platform offscreen, -display X, -style S, ...) are accepted and skipped:
  // a window's command line is read before Qt takes them out of it.
  bool QtOptions = false;
  std::string_view Words{};  // the plain words it takes, as its usage shows them ("[verify]")
  std::vector<std::pair<int, std::string_view>> Exits{};  // status and what it means, in order
};

const std::vector<TOption>& OptionTable();
const std::vector<TCommand>& CommandTable();
const TCommand& CommandOf(TCommands command);

// The help of a command (usage, what it does, one line per option, its exit statuses); for
// Cmd::Kivprog the overview of all kivprog's commands.
std::string HelpText(TCommands command);
// Only the usage lines, as they follow a usage error.
std::string UsageText(TCommands command);

// The parser has done the program's whole work: help or version printed (Exit::Ok), or a usage
// error reported with the usage (Exit::Usage). The program returns Status.
struct TExit {
  int Status = Exit::Ok;
};
template <class T>
using TResult = std::variant<T, TExit>;

// Reports a usage error the front end found itself (a date, a stand-in's switch) as the parser
// reports its own: "PROGRAM: why" and the command's usage on err. Returns Exit::Usage.
int UsageError(TCommands command, const std::string& why, std::ostream& err = std::cerr);

// The words people type for help and the version, as the options say them: "help" is --help,
// "help COMMAND" is COMMAND --help, "version" is --version. Any other command line is as given.
std::vector<std::string> SpelledOut(std::vector<std::string> args);

// kivprog's first argument: the command it names, or done (kivprog --help, kivprog --version, no
// command or an unknown one).
TResult<TCommands> ParseKivprog(const std::vector<std::string>& args, std::ostream& out = std::cout,
                                std::ostream& err = std::cerr);

// kivprog test, update and station, one port or lanes.
struct TRunCommand {
  TCommands Command = Cmd::Test;      // Cmd::Test, Cmd::Update or Cmd::Station
  std::vector<std::string> Ports;     // each --port
  bool All = false;                   // --all
  std::vector<std::string> Simulate;  // each --simulate's switches ("" without =)
  int PowerIndex = 0;                 // 0 for 3.3 V, 1 for 5 V
  bool Force = false;
  bool Trace = false;
  std::optional<std::string> Json, Junit, Db;  // Db "": record nothing
  TJob Job = TJob::Test;               // station: --job; test and update: the command itself
  std::string Watch;                   // station: empty for the platform's default place
  std::vector<std::string> Match;      // --all and station: which ports are programmers
  std::optional<std::string> Metrics;  // station: HOST:PORT to serve the metrics at
  std::optional<std::string> Panel;    // station: HOST:PORT to serve the panel at
  bool PanelPublic = false;            // station: the panel may listen beyond this machine
  std::optional<std::string> Slots;    // station: a slot file
  std::optional<std::string> Limits;   // test and station: a limits file
  std::optional<std::string> Image;    // update and station: an image file to write
  std::optional<std::string> Sha256;   // what Image must hash to
  bool NoDowngrade = false;
  bool RequireRecord = false;  // --require-record
  // Who runs, where and for what; the settings fill what is not given.
  std::optional<std::string> StationName, Operator, Order;
  // A signed bundle to run under (--bundle), the public keys trusted to sign one (--trust) and
  // the station's group (--group); the settings' [FLEET] fill what is not given.
  std::optional<std::string> Bundle, Trust, Group;
  // One lane per programmer: --all, several --port or several --simulate.
  bool Lanes() const;
};
// args: the command's name and what follows it.
TResult<TRunCommand> ParseRunCommand(const std::vector<std::string>& args,
                                     std::ostream& out = std::cout, std::ostream& err = std::cerr);

// --image and --sha256 as every command takes them: a hash needs its file and must be one.
std::optional<std::string> CheckImageOptions(const std::optional<std::string>& image,
                                             const std::optional<std::string>& sha256);

// What history and report write: --format's choices. Each name is spelled once (FormatName),
// whichever command takes it.
enum class TFormat { Table, Csv, Json, Junit, Html };
std::string_view FormatName(TFormat format);

// A date as it was given and the UTC millisecond it stands for (an --until day counts whole: its
// millisecond is the next day's start).
struct TGivenDate {
  std::string Text;
  std::int64_t Ms = 0;
};

// kivprog history and report.
struct THistoryCommand {
  TCommands Command = Cmd::History;  // Cmd::History or Cmd::Report
  std::optional<std::string> Serial, Port, Station, Operator, Order;
  std::optional<TGivenDate> Since, Until;  // Since before Until where both are given
  std::optional<TJob> Job;                 // --job: Test or Update
  std::optional<std::int64_t> Limit;       // --limit: 1 to a billion
  std::vector<TVerdict> Verdicts;          // --verdict, split at its commas
  int SubgroupRuns = 0;                    // --subgroup N: 2 to 1000; 0: a day each
  TFormat Format = TFormat::Table;         // report: Html unless --format json
  bool Readings = false;
  bool Local = false;    // the table's times in local time
  bool Wide = false;     // every column on a terminal too
  bool Pending = false;  // --pending: the spool's runs instead of the store's
  std::optional<std::string> Db;
  std::optional<std::string> Output;  // report: --html FILE or --output FILE, "-" standard output
  std::string_view OutputOption;      // which of the two named it
};
TResult<THistoryCommand> ParseHistoryCommand(const std::vector<std::string>& args,
                                             std::ostream& out = std::cout,
                                             std::ostream& err = std::cerr,
                                             std::string_view moreHelp = {});

// kivprog sync.
struct TSyncCommand {
  std::optional<std::string> Db;  // where the spool's runs go; the settings' store without it
};
TResult<TSyncCommand> ParseSyncCommand(const std::vector<std::string>& args,
                                       std::ostream& out = std::cout,
                                       std::ostream& err = std::cerr);

// kivprog image.
struct TImageCommand {
  std::optional<std::string> Image;   // the image file to show; the carried one without it
  std::optional<std::string> Sha256;  // what Image must hash to
  std::optional<std::string> Write;   // a file to write the image into
};
TResult<TImageCommand> ParseImageCommand(const std::vector<std::string>& args,
                                         std::ostream& out = std::cout,
                                         std::ostream& err = std::cerr);

// kivprog ports: nothing but the table's rules.
struct TPortsCommand {};
TResult<TPortsCommand> ParsePortsCommand(const std::vector<std::string>& args,
                                         std::ostream& out = std::cout,
                                         std::ostream& err = std::cerr);

// kivprog bundle make.
struct TBundleMakeCommand {
  std::string Name;          // --name, a name a bundle may have
  std::int64_t Version = 1;  // --version: 1 to the highest a bundle holds
  TJob Job = TJob::Test;
  int PowerIndex = 0;  // 0 for 3.3 V, 1 for 5 V
  bool NoDowngrade = false;
  bool RequireRecord = false;
  std::optional<std::string> Limits;  // a limits file; the built-in table without it
  std::optional<std::string> Image;   // an image file; none (the carried one) without it
  std::optional<std::string> Sha256;  // what Image must hash to
  std::string Out;                    // where the bundle is written
};
// kivprog bundle show BUNDLE.
struct TBundleShowCommand {
  std::string Bundle;
};
// kivprog bundle keygen.
struct TBundleKeygenCommand {
  std::string Public, Secret;  // the key files to make
};
// kivprog bundle sign BUNDLE.
struct TBundleSignCommand {
  std::string Bundle;
  std::string Key;  // the secret key's file
  std::string Out;  // where the signed bundle goes: BUNDLE itself unless --out names another
};
// kivprog bundle verify BUNDLE.
struct TBundleVerifyCommand {
  std::string Bundle;
  std::string Trust;  // the public keys' file
};
// kivprog bundle publish FILE.
struct TBundlePublishCommand {
  std::string File;    // the signed bundle
  std::string Group;   // the station group it is for
  std::string Canary;  // the one station it goes to first; empty: the whole group
  std::optional<std::string> Db;
};
// kivprog bundle promote VERSION.
struct TBundlePromoteCommand {
  std::int64_t Version = 0;  // a published bundle's version, from 1
  std::string Group;
  std::optional<std::string> Db;
};
// kivprog bundle status.
struct TBundleStatusCommand {
  std::optional<std::string> Db;
};
// kivprog audit [verify].
struct TAuditCommand {
  bool Verify = false;  // verify: the whole chain, no filter
  std::optional<std::string> Station, Group;
  std::optional<results::TAuditKind> Kind;
  std::optional<TGivenDate> Since, Until;
  std::optional<std::int64_t> Limit;  // --limit: from 1
  TFormat Format = TFormat::Table;    // Table or Json
  std::optional<std::string> Db;
};
// kivprog fleet.
struct TFleetCommand {
  TFormat Format = TFormat::Table;  // Table or Json
  std::optional<std::string> Db;
  bool Prune = false;  // --prune: old beats deleted instead of the stations listed
};

// Each takes the command's words and what follows them ("bundle", "make", ...).
TResult<TBundleMakeCommand> ParseBundleMakeCommand(const std::vector<std::string>& args,
                                                   std::ostream& out = std::cout,
                                                   std::ostream& err = std::cerr);
TResult<TBundleShowCommand> ParseBundleShowCommand(const std::vector<std::string>& args,
                                                   std::ostream& out = std::cout,
                                                   std::ostream& err = std::cerr);
TResult<TBundleKeygenCommand> ParseBundleKeygenCommand(const std::vector<std::string>& args,
                                                       std::ostream& out = std::cout,
                                                       std::ostream& err = std::cerr);
TResult<TBundleSignCommand> ParseBundleSignCommand(const std::vector<std::string>& args,
                                                   std::ostream& out = std::cout,
                                                   std::ostream& err = std::cerr);
TResult<TBundleVerifyCommand> ParseBundleVerifyCommand(const std::vector<std::string>& args,
                                                       std::ostream& out = std::cout,
                                                       std::ostream& err = std::cerr);
TResult<TBundlePublishCommand> ParseBundlePublishCommand(const std::vector<std::string>& args,
                                                         std::ostream& out = std::cout,
                                                         std::ostream& err = std::cerr);
TResult<TBundlePromoteCommand> ParseBundlePromoteCommand(const std::vector<std::string>& args,
                                                         std::ostream& out = std::cout,
                                                         std::ostream& err = std::cerr);
TResult<TBundleStatusCommand> ParseBundleStatusCommand(const std::vector<std::string>& args,
                                                       std::ostream& out = std::cout,
                                                       std::ostream& err = std::cerr);
TResult<TAuditCommand> ParseAuditCommand(const std::vector<std::string>& args,
                                         std::ostream& out = std::cout,
                                         std::ostream& err = std::cerr);
TResult<TFleetCommand> ParseFleetCommand(const std::vector<std::string>& args,
                                         std::ostream& out = std::cout,
                                         std::ostream& err = std::cerr);

// Kiv_Tool_: one stand-in at most. Plain arguments are no options: the hidden start reads them.
struct TToolOptions {
  std::optional<std::string> Simulate;  // "--simulate" (empty) or "--simulate=SWITCH,..."
  std::optional<std::string> Port;      // "--port PATH"
};
TResult<TToolOptions> ParseToolOptions(const std::vector<std::string>& args,
                                       std::ostream& out = std::cout, std::ostream& err = std::cerr,
                                       std::string_view switchHelp = {});

// Kiv_Station.
struct TWindowOptions {
  std::vector<std::string> Simulate;  // one stand-in per --simulate
  std::string Watch;                  // empty: the one in the settings
  bool Start = false;
  bool Fullscreen = false;
  std::vector<std::string> Match;  // which ports are programmers; empty: USB serial adapters
  std::optional<std::string> Bundle, Trust, Group;  // as for kivprog station
};
TResult<TWindowOptions> ParseStationOptions(const std::vector<std::string>& args,
                                            std::ostream& out = std::cout,
                                            std::ostream& err = std::cerr,
                                            std::string_view switchHelp = {});

}  // namespace kiv::options
