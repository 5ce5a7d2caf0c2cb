/*
 * Turns the words of a command line into a typed command, or into an exit status once the help,
 * version or error text has been printed. Two constant tables, one of options and one of commands,
 * drive the parser, the usage lines and the help, so a row added there reaches all three. A typed
 * parse hands what follows the command's name to the generic Parse, gets back a TGiven that fits
 * the tables, copies its values into a struct and then applies the rules that tie options to one
 * another. SpelledOut has to run before ParseKivprog if "help" and "version" are to work as words,
 * because ParseKivprog knows them as options alone. Apart from the two tables, no state is kept
 * between calls.
 */
#include "Options.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <utility>

#include "Bundle.h"
#include "DayCounts.h"
#include "Outcome.h"
#include "ProgramVersion.h"
#include "Rfc2217Line.h"
#include "Sha256.h"

namespace kiv::options {

namespace {

using namespace Cmd;

// What a command line gave, after every rule of the table held: the typed parses below read it,
// and nothing beyond this file sees an option by its name.
struct TGiven {
  // The command whose rows were used. OneBundleFile needs it to print the right usage, as it gets
  // no command of its own.
  TCommands Command = 0;
  // Keyed by the row's long name, also when the short form was typed. Parse pushes one string per
  // occurrence, so a flag that was given holds one empty string, and being given is told by the
  // key, not by the text. The transparent std::less<> lets a string_view be looked up without
  // building a string.
  std::map<std::string, std::vector<std::string>, std::less<>> Values;  // a flag's are empty
  std::vector<std::string> Plain;
  bool Has(std::string_view name) const { return Values.find(name) != Values.end(); }
  // Nothing and an empty text are different answers: without --db this is nullopt, with --db '' it
  // is an engaged empty string, which the run commands' help describes as recording nothing. For
  // an option that may not repeat, the first value is also the sole one, since Parse refuses a
  // second.
  std::optional<std::string> Value(std::string_view name) const {  // the first one given
    const auto at = Values.find(name);
    if (at == Values.end() || at->second.empty()) return std::nullopt;
    return at->second.front();
  }
  std::vector<std::string> All(std::string_view name) const {
    const auto at = Values.find(name);
    return at == Values.end() ? std::vector<std::string>{} : at->second;
  }
};

// The bits that count as kivprog's in the help. A command whose bit is left out here loses its
// --help row, which is made from Everything, and the options it alone takes vanish from kivprog's
// own option list.
constexpr TCommands KivprogCommands = Kivprog | Ports | Image | Test | Update | Station | History |
                                      Report | Sync | Audit | Fleet | Bundles | BundlePublish |
                                      BundlePromote | BundleStatus;
// Adds the two window programs for the --help row. Their own options stay out of kivprog's help,
// which filters by KivprogCommands.
constexpr TCommands Everything = KivprogCommands | StationWindow | ToolWindow;

// Where the help's option texts begin, and how wide its lines may grow.
constexpr std::size_t HelpColumn = 23;
// A line may be exactly this long: both wrapping functions break only when the next word would
// pass it. A word too long for the room that is left after the indent is printed whole rather than
// cut.
constexpr std::size_t LineWidth = 80;

constexpr std::string_view LanesAbout =
    "Several --port, --all or several --simulate run one lane per programmer, all at the same "
    "time: every line printed names its port, a table ends the run, the JSON report holds "
    "\"exitStatus\" and \"lanes\" (one report per port), and the exit status is the worst of "
    "the lanes.";

// The exit statuses of a run command after its own first ones: how a run can fail, a report be
// lost, a command line be wrong, a signal end it.
std::vector<std::pair<int, std::string_view>> RunExits(
    std::vector<std::pair<int, std::string_view>> first) {
  // Appended behind the command's own rows, because WriteExits prints the list in the order it
  // finds it and does not sort. The meanings are views of string literals, so they outlive the
  // vectors they are copied through.
  first.insert(first.end(),
               {{Exit::Failed, "the run failed"},
                {Exit::ReportLost,
                 "the report or JUnit file could not be written after the run: the verdict is "
                 "unknown"},
                {Exit::NotRecorded,
                 "with --require-record: a run was kept neither in the store nor in its spool "
                 "(the verdict is in the report)"},
                {Exit::Usage,
                 "bad usage, a report destination that cannot be written, or a store that cannot "
                 "be used at all"},
                {Exit::Interrupted, "stopped by SIGINT (Ctrl-C)"},
                {Exit::Terminated, "stopped by SIGTERM"},
                {Exit::HungUp, "stopped by SIGHUP"}});
  return first;
}

}  // namespace

// These words are command line syntax as well as names: the --format rows of history and report
// build their choices from them, and FormatOf turns a typed word back into a format by comparing
// with them. The audit and fleet row spells out "table" and "json" itself, so changing either word
// here means changing that row too.
std::string_view FormatName(TFormat format) {
  switch (format) {
    case TFormat::Table:
      return "table";
    case TFormat::Csv:
      return "csv";
    case TFormat::Json:
      return "json";
    case TFormat::Junit:
      return "junit";
    case TFormat::Html:
      return "html";
  }
  // Reached just by a value that is no enumerator. The switch has no default, so a compiler that
  // warns of unhandled enumerators can point here when a format is added.
  return "table";
}

// Built at the first call and constant from then on, so the pointers Find and OptionsOf hand out
// stay good until the program ends. Row order is the order of the synopsis, of the help and of the
// search for missing options. Two rows of one name must not share a command bit: Find returns the
// first, and the second would be shown in the help yet have no effect. A new option also needs a
// line in the typed parse that reads it; without one it is accepted and then dropped.
const std::vector<TOption>& OptionTable() {
  // Rows of one name differ where the commands that take it differ in how (the station's --json
  // appends lines, the workbench has one stand-in only); no command sees two rows of one name.
  static const std::vector<TOption> table = {
      {.Name = "--port",
       .Takes = TTakes::Next,
       .Value = "NAME",
       .Repeats = true,
       .Need = TNeed::OneOf,
       .Commands = Test | Update,
       .Help = "the programmer's serial port; several --port run one lane each, all at once"},
      {.Name = "--port",
       .Takes = TTakes::Next,
       .Value = "NAME",
       .Commands = ToolWindow,
       .Help = "offers this port too and selects it at the start, whatever port was stored: "
               "a port the list does not show, such as the pseudo-terminal of kivprog-sim"},
      {.Name = "--all",
       .Need = TNeed::OneOf,
       .Commands = Test | Update,
       .Help = "one lane for every programmer port: the USB serial adapters that 'kivprog "
               "ports' lists (never the PC's own UART), or those --match takes"},
      {.Name = "--simulate",
       .Takes = TTakes::Attached,
       .Value = "SWITCH,...",
       .Repeats = true,
       .Need = TNeed::OneOf,
       .Commands = Test | Update,
       .Help = "a built-in programmer stand-in instead of a port; switches such as "
               "supply=5, vcc=412, low=MISO, silence@A0 make it misbehave; several "
               "--simulate are stand-ins of their own, simulated-1, simulated-2, ..."},
      {.Name = "--simulate",
       .Takes = TTakes::Attached,
       .Value = "SWITCH,...",
       .Repeats = true,
       .Commands = StationWindow,
       .Help = "one built-in stand-in per --simulate, plugged in while watching and "
               "configured by the switches below"},
      {.Name = "--simulate",
       .Takes = TTakes::Attached,
       .Value = "SWITCH,...",
       .Commands = ToolWindow,
       .Help = "offers one more port, \"Simulator\", answered by a built-in programmer "
               "stand-in configured by the switches below; it is selected at the start "
               "when the stored port is not present"},
      {.Name = "--job",
       .Takes = TTakes::Next,
       .Choices = {"test", "update", "update+test"},
       .Commands = Station,
       .Help = "what to do with each programmer (default test); update+test tests only "
               "after an update that did not fail"},
      {.Name = "--power",
       .Takes = TTakes::Next,
       .Choices = {"3.3", "5"},
       .Commands = Test | Station,
       .Help = "the target supply to expect (default 3.3)"},
      {.Name = "--force",
       .Commands = Update | Station,
       .Help = "write the firmware even when the versions are equal"},
      {.Name = "--limits",
       .Takes = TTakes::Next,
       .Value = "FILE",
       .Commands = Test | Station,
       .Help = "judge the readings by the limits table in FILE instead of the built-in one; "
               "a file that is malformed, incomplete or beyond what the converter measures "
               "is refused before any programmer is touched"},
      {.Name = "--image",
       .Takes = TTakes::Next,
       .Value = "FILE",
       .Commands = Update | Station,
       .Help = "write the firmware image in FILE instead of the carried one; it is checked "
               "whole (form, size, version fields, CRC) before anything is sent"},
      {.Name = "--image",
       .Takes = TTakes::Next,
       .Value = "FILE",
       .Commands = Image,
       .Help = "show the image in FILE, checked as update --image checks it, instead of the "
               "carried one"},
      {.Name = "--sha256",
       .Takes = TTakes::Next,
       .Value = "HEX",
       .Commands = Update | Station | Image,
       .Help = "with --image: the SHA-256 (64 hex digits) FILE must have"},
      {.Name = "--write",
       .Takes = TTakes::Next,
       .Value = "FILE",
       .Commands = Image,
       .Help = "write the image to FILE in its file form, as --image reads it"},
      {.Name = "--no-downgrade",
       .Commands = Update | Station,
       .Help = "leave a programmer whose firmware is newer than the image as it is (verdict "
               "newer-kept, exit 0); without it such a programmer is written back to the "
               "image's older version, as the console says"},
      {.Name = "--watch",
       .Takes = TTakes::Next,
       .Value = "DIR|PATTERN",
       .Commands = Station,
       .Help = "where programmers appear (default /dev/serial/by-id; on Windows the "
               "serial ports); DIR/usb-KIV* takes only the matching entries"},
      {.Name = "--watch",
       .Takes = TTakes::Next,
       .Value = "DIR|PATTERN",
       .Commands = StationWindow,
       .Help = "where programmers appear, as for 'kivprog station'; kept in the settings"},
      {.Name = "--match",
       .Takes = TTakes::Next,
       .Value = "PATTERN",
       .Repeats = true,
       .Commands = Test | Update | Station,
       .Help = "which ports are programmers: those whose by-id name, VID:PID or name "
               "matches PATTERN (* and ? as wildcards), e.g. 'usb-KIV*' or '16c0:05e1', "
               "instead of every USB serial adapter; '*' takes every port; several --match "
               "add up; test and update take it with --all; a watched folder's entries it "
               "narrows"},
      {.Name = "--metrics",
       .Takes = TTakes::Next,
       .Value = "HOST:PORT",
       .Commands = Station,
       .Help = "serve the station's metrics for Prometheus over HTTP at "
               "http://HOST:PORT/metrics, on that address only; PORT alone listens on "
               "127.0.0.1 (this machine only); 0 takes a free port, which is printed"},
      {.Name = "--panel",
       .Takes = TTakes::Next,
       .Value = "HOST:PORT",
       .Commands = Station,
       .Help = "serve the station's live panel at http://HOST:PORT/ (its events at /events, "
               "its metrics at /metrics); PORT alone listens on 127.0.0.1; an address other "
               "machines reach needs --panel-public; the token for its controls is [STATION] "
               "PanelToken, else one is made and printed"},
      {.Name = "--slots",
       .Takes = TTakes::Next,
       .Value = "FILE",
       .Commands = Station,
       .Help = "the station's fixed slots from FILE, one NAME = PORT a line as in the station "
               "window's slot file (without it, the settings' [STATION] Slots= or SlotFile=); "
               "a slot named rfc2217://HOST:PORT is a programmer on a serial server, asked "
               "every 2 s while no run uses it"},
      {.Name = "--panel-public",
       .Commands = Station,
       .Help = "let --panel listen on an address other machines reach (anyone there sees the "
               "station; its controls still need the token)"},
      {.Name = "--match",
       .Takes = TTakes::Next,
       .Value = "PATTERN",
       .Repeats = true,
       .Commands = StationWindow,
       .Help = "which ports are programmers, as for 'kivprog station'"},
      {.Name = "--start", .Commands = StationWindow, .Help = "start watching at once"},
      {.Name = "--fullscreen",
       .Commands = StationWindow,
       .Help = "fill the screen (F11 switches between the two)"},
      {.Name = name::Json,
       .Takes = TTakes::Next,
       .Value = "FILE|-",
       .Commands = Test | Update,
       .Help = "write a JSON report; '-' writes it to standard output alone; checked "
               "before the run, replaced in one step after it"},
      {.Name = name::Json,
       .Takes = TTakes::Next,
       .Value = "FILE",
       .Commands = Station,
       .Help = "append one JSON line per run to FILE"},
      {.Name = name::Junit,
       .Takes = TTakes::Next,
       .Value = "FILE",
       .Commands = Test | Update | Station,
       .Help = "write the results as JUnit XML to FILE"},
      {.Name = "--trace",
       .Commands = Test | Update,
       .Help = "print every frame sent and received on standard error (one port only)"},
      {.Name = "--station-name",
       .Takes = TTakes::Next,
       .Value = "NAME",
       .Commands = Test | Update | Station,
       .Help = "the station's name kept with every run; default: [RESULTS] Station in "
               "Kiv-Tool.ini, else this host's name"},
      {.Name = "--operator",
       .Takes = TTakes::Next,
       .Value = "NAME",
       .Commands = Test | Update | Station,
       .Help = "who runs the programmers, kept with every run; default: [RESULTS] Operator in "
               "Kiv-Tool.ini"},
      {.Name = "--order",
       .Takes = TTakes::Next,
       .Value = "TEXT",
       .Commands = Test | Update | Station,
       .Help = "the order the programmers are run for, kept with every run; default: [RESULTS] "
               "Order in Kiv-Tool.ini"},
      {.Name = name::Html,
       .Takes = TTakes::Next,
       .Value = "FILE|-",
       .Need = TNeed::OneOf,
       .Commands = Report,
       .Help = "write the HTML report to FILE ('-': standard output); the same as --format html "
               "--output FILE"},
      {.Name = name::Output,
       .Takes = TTakes::Next,
       .Value = "FILE|-",
       .Need = TNeed::OneOf,
       .Commands = Report,
       .Help = "write the report in the --format chosen to FILE ('-': standard output)"},
      {.Name = "--format",
       .Takes = TTakes::Next,
       .Choices = {FormatName(TFormat::Html), FormatName(TFormat::Json)},
       .Commands = Report,
       .Help = "the HTML report (default), or its figures as one JSON object for scripts and "
               "dashboards (docs/report.schema.json)"},
      {.Name = "--serial",
       .Takes = TTakes::Next,
       .Value = "S",
       .Commands = History | Report,
       .Help = "only the runs of the programmer with serial number S, in any case; a "
               "trailing * takes every serial that begins so: KP-01*"},
      {.Name = "--port",
       .Takes = TTakes::Next,
       .Value = "NAME",
       .Commands = History | Report,
       .Help = "only the runs on the port of this name, as the runs recorded it"},
      {.Name = "--station",
       .Takes = TTakes::Next,
       .Value = "NAME",
       .Commands = History | Report,
       .Help = "only the runs of the station of this name (the name it was given, else its host "
               "name), in any case"},
      {.Name = "--operator",
       .Takes = TTakes::Next,
       .Value = "NAME",
       .Commands = History | Report,
       .Help = "only the runs of operator NAME"},
      {.Name = "--order",
       .Takes = TTakes::Next,
       .Value = "TEXT",
       .Commands = History | Report,
       .Help = "only the runs made for order TEXT"},
      {.Name = "--since",
       .Takes = TTakes::Next,
       .Value = "DATE",
       .Commands = History | Report,
       .Help = "only runs started at DATE or later"},
      {.Name = "--until",
       .Takes = TTakes::Next,
       .Value = "DATE",
       .Commands = History | Report,
       .Help = "only runs started at DATE or earlier (a day counts whole)"},
      {.Name = "--verdict",
       .Takes = TTakes::Next,
       .Value = "V[,V...]",
       .Commands = History | Report,
       .Help = "only runs with one of these verdicts"},
      {.Name = "--job",
       .Takes = TTakes::Next,
       .Choices = {"test", "update"},
       .Commands = History | Report,
       .Help = "only test runs, or only updates"},
      {.Name = "--format",
       .Takes = TTakes::Next,
       .Choices = {FormatName(TFormat::Table), FormatName(TFormat::Csv), FormatName(TFormat::Json),
                   FormatName(TFormat::Junit)},
       .Commands = History,
       .Help = "a table (default), CSV with one row per run, JSON lines with one "
               "object per run, or JUnit XML with one test suite per run"},
      {.Name = "--subgroup",
       .Takes = TTakes::Next,
       .Value = "day|N",
       .Commands = Report,
       .Help = "the control charts' subgroups: the readings of a UTC day each (the default), or "
               "of N runs in a row (2 to 1000)"},
      {.Name = "--limit",
       .Takes = TTakes::Next,
       .Value = "N",
       .Commands = History,
       .Help = "only the N newest runs of the selection"},
      {.Name = "--local",
       .Commands = History,
       .Help = "the table's start times in local time rather than UTC (the store and the "
               "other formats keep UTC)"},
      {.Name = "--wide",
       .Commands = History,
       .Help = "on a terminal, every column of the table, however long its lines (without it the "
               "table fits the terminal's width)"},
      {.Name = "--readings",
       .Commands = History,
       .Help = "with --format csv: one row per reading instead of one per run"},
      {.Name = "--db",
       .Takes = TTakes::Next,
       .Value = "PATH|URI",
       .EmptyAllowed = true,
       .Commands = Test | Update | Station,
       .Help = "record every run in this SQLite file or postgresql:// database; "
               "default: [RESULTS] Database in Kiv-Tool.ini, else Kiv-Results.db "
               "beside it; '' records nothing"},
      {.Name = "--db",
       .Takes = TTakes::Next,
       .Value = "PATH|URI",
       .EmptyAllowed = true,
       .Commands = History | Report,
       .Help = "read the runs from this SQLite file or postgresql:// database; "
               "default: where kivprog records them"},
      {.Name = "--require-record",
       .Commands = Test | Update | Station,
       .Help = "a run kept neither in the store nor in its spool ends with exit status 4 and "
               "\"recorded\": false in its report (the verdict stays as it is); also "
               "[RESULTS] RequireRecord=1 in Kiv-Tool.ini"},
      {.Name = "--pending",
       .Commands = History,
       .Help = "the runs waiting in the spool for the PostgreSQL store, oldest first, "
               "instead of the store's"},
      {.Name = "--db",
       .Takes = TTakes::Next,
       .Value = "URI",
       .EmptyAllowed = true,
       .Commands = Sync,
       .Help = "the postgresql:// database to forward to; default: [RESULTS] Database in "
               "Kiv-Tool.ini"},
      {.Name = "--db",
       .Takes = TTakes::Next,
       .Value = "URI",
       .Commands = Audit | Fleet | BundlePublish | BundlePromote | BundleStatus,
       .Help = "the central postgresql:// database; default: [RESULTS] Database in Kiv-Tool.ini"},
      {.Name = "--station",
       .Takes = TTakes::Next,
       .Value = "NAME",
       .Commands = Audit,
       .Help = "only the rows about this station"},
      {.Name = "--group",
       .Takes = TTakes::Next,
       .Value = "NAME",
       .Commands = Audit,
       .Help = "only the rows about this station group"},
      {.Name = "--group",
       .Takes = TTakes::Next,
       .Value = "NAME",
       .Need = TNeed::Always,
       .Commands = BundlePublish | BundlePromote,
       .Help = "the station group the bundle is for"},
      {.Name = "--canary",
       .Takes = TTakes::Next,
       .Value = "STATION",
       .Commands = BundlePublish,
       .Help = "release it to this station of the group alone; 'bundle promote' releases it to "
               "the rest"},
      {.Name = "--kind",
       .Takes = TTakes::Next,
       .Value = "KIND",
       .Commands = Audit,
       .Help = "only the rows of this kind: published, promoted, applied, refused, key-added, "
               "key-removed or control"},
      {.Name = "--since",
       .Takes = TTakes::Next,
       .Value = "DATE",
       .Commands = Audit,
       .Help = "only rows written at DATE or later"},
      {.Name = "--until",
       .Takes = TTakes::Next,
       .Value = "DATE",
       .Commands = Audit,
       .Help = "only rows written at DATE or earlier (a day counts whole)"},
      {.Name = "--limit",
       .Takes = TTakes::Next,
       .Value = "N",
       .Commands = Audit,
       .Help = "only the N newest rows of the selection"},
      {.Name = "--prune",
       .Commands = Fleet,
       .Help = "delete the beats older than a day, each station's newest kept (the engineer's "
               "role may; a station's may not), and say how many"},
      {.Name = "--format",
       .Takes = TTakes::Next,
       .Choices = {"table", "json"},
       .Commands = Audit | Fleet,
       .Help = "a table (default), or JSON lines with one object per row"},
      {.Name = "--bundle",
       .Takes = TTakes::Next,
       .Value = "FILE",
       .Commands = Test | Update | Station | StationWindow,
       .Help = "run under the signed configuration bundle in FILE (its limits, image, supply, "
               "downgrade rule and required record; the station also its job); refused, and "
               "nothing is run, when it is unsigned, signed by a key not trusted (--trust), "
               "changed, or older than the bundle run last"},
      {.Name = "--trust",
       .Takes = TTakes::Next,
       .Value = "FILE",
       .Commands = Test | Update | Station | StationWindow,
       .Help = "the public keys (minisign's form) a bundle may be signed by; default: the file "
               "[FLEET] Trust names in Kiv-Tool.ini's folder; refused when others can write it"},
      {.Name = "--group",
       .Takes = TTakes::Next,
       .Value = "NAME",
       .Commands = Station | StationWindow,
       .Help = "the station's group, whose bundles it runs; default: [FLEET] Group in "
               "Kiv-Tool.ini"},
      {.Name = "--trust",
       .Takes = TTakes::Next,
       .Value = "FILE",
       .Need = TNeed::Always,
       .Commands = BundleVerify,
       .Help = "the public keys (minisign's form) the bundle may be signed by"},
      {.Name = "--name",
       .Takes = TTakes::Next,
       .Value = "NAME",
       .Need = TNeed::Always,
       .Commands = BundleMake,
       .Help = "the bundle's name, kept with every run under it"},
      {.Name = "--version",
       .Takes = TTakes::Next,
       .Value = "N",
       .Need = TNeed::Always,
       .Commands = BundleMake,
       .Help = "the bundle's version, a whole number from 1; a station never takes one older "
               "than the one it runs"},
      {.Name = "--limits",
       .Takes = TTakes::Next,
       .Value = "FILE",
       .Commands = BundleMake,
       .Help = "the limits table (default: the built-in one), checked as test --limits checks it"},
      {.Name = "--image",
       .Takes = TTakes::Next,
       .Value = "FILE",
       .Commands = BundleMake,
       .Help = "the firmware image to write (default: none, the carried one), checked as "
               "update --image checks it"},
      {.Name = "--sha256",
       .Takes = TTakes::Next,
       .Value = "HEX",
       .Commands = BundleMake,
       .Help = "with --image: the SHA-256 (64 hex digits) FILE must have"},
      {.Name = "--job",
       .Takes = TTakes::Next,
       .Choices = {"test", "update", "update+test"},
       .Commands = BundleMake,
       .Help = "what a station does with each programmer (default test)"},
      {.Name = "--power",
       .Takes = TTakes::Next,
       .Choices = {"3.3", "5"},
       .Commands = BundleMake,
       .Help = "the target supply to expect (default 3.3)"},
      {.Name = "--no-downgrade",
       .Commands = BundleMake,
       .Help = "leave a programmer whose firmware is newer than the image as it is"},
      {.Name = "--require-record",
       .Commands = BundleMake,
       .Help = "a run under the bundle kept neither in the store nor in its spool ends with exit "
               "status 4"},
      {.Name = "--out",
       .Takes = TTakes::Next,
       .Value = "FILE",
       .Need = TNeed::Always,
       .Commands = BundleMake,
       .Help = "write the bundle (unsigned) to FILE"},
      {.Name = "--key",
       .Takes = TTakes::Next,
       .Value = "FILE",
       .Need = TNeed::Always,
       .Commands = BundleSign,
       .Help = "the secret key (minisign's form, from 'bundle keygen' or 'minisign -G'); refused "
               "when others can read it; an encrypted key's password is read from standard "
               "input, never from the command line"},
      {.Name = "--out",
       .Takes = TTakes::Next,
       .Value = "FILE",
       .Commands = BundleSign,
       .Help = "write the signed bundle to FILE (default: replace BUNDLE)"},
      {.Name = "--public",
       .Takes = TTakes::Next,
       .Value = "FILE",
       .Need = TNeed::Always,
       .Commands = BundleKeygen,
       .Help = "the new public key's file, to give to the stations (--trust)"},
      {.Name = "--secret",
       .Takes = TTakes::Next,
       .Value = "FILE",
       .Need = TNeed::Always,
       .Commands = BundleKeygen,
       .Help = "the new secret key's file, made readable by this user alone (mode 0600); an "
               "existing file is never replaced"},
      {.Name = "--version",
       .Commands = Kivprog | StationWindow | ToolWindow,
       .Help = "the program's version"},
      {.Name = "--help",
       .Short = "-h",
       .Commands = Kivprog,
       .Help = "this text; after a command: what that command takes"},
      {.Name = "--help", .Short = "-h", .Commands = Everything & ~Kivprog, .Help = "this text"},
  };
  return table;
}

// The kivprog row has to stay first, since CommandOf falls back to it. Rows without a Name,
// kivprog itself and the two windows, cannot be chosen by a word. PlainArguments is what makes
// Parse accept words that are no options; Words and PlainName merely show them in the usage, right
// after the name or behind the options. How many words are allowed is checked by the typed parses.
// Exits is help text: listing a status here does not make a command return it.
const std::vector<TCommand>& CommandTable() {
  static const std::vector<TCommand> table = {
      {.Id = Kivprog,
       .Program = "kivprog",
       .Summary = "pin self-test and firmware update of KIV-PROG programmers",
       .About = "'kivprog help COMMAND' (or 'kivprog COMMAND --help') says what a command takes; "
                "'kivprog version' is 'kivprog --version'.",
       .Exits = {{Exit::Ok, "OK, or up to date"},
                 {Exit::ErrorsFound, "errors found"},
                 {Exit::Failed, "the run failed (history, report: the store could not be read)"},
                 {Exit::ReportLost,
                  "the report could not be written after the run: its verdict "
                  "is unknown"},
                 {Exit::NotRecorded,
                  "with --require-record: a run was kept neither in the store nor in its spool"},
                 {Exit::Usage,
                  "bad usage, a report destination that cannot be written, or a store that "
                  "cannot be used at all"},
                 {Exit::Interrupted, "a run stopped by SIGINT (Ctrl-C)"},
                 {Exit::Terminated, "a run stopped by SIGTERM"},
                 {Exit::HungUp, "a run stopped by SIGHUP"}}},
      {.Id = Ports,
       .Program = "kivprog",
       .Name = "ports",
       .Summary = "list the serial ports in natural order: whether each is a USB serial adapter, "
                  "its VID:PID, serial number and by-id name where known",
       .Exits = {{Exit::Ok, "listed (none is no error)"}, {Exit::Usage, "bad usage"}}},
      {.Id = Image,
       .Program = "kivprog",
       .Name = "image",
       .Summary = "show the firmware image carried here: version, info, size, end offset, "
                  "blocks and SHA-256",
       .Exits = {{Exit::Ok, "shown (and written)"},
                 {Exit::Failed, "the --write file could not be written"},
                 {Exit::Usage, "bad usage, or an --image file that is no image to write"}}},
      {.Id = Test,
       .Program = "kivprog",
       .Name = "test",
       .Summary = "pin self-test of the programmer's 10-pin connector",
       .About = LanesAbout,
       .Exits = RunExits(
           {{Exit::Ok, "passed (lanes: every lane passed)"}, {Exit::ErrorsFound, "errors found"}})},
      {.Id = Update,
       .Program = "kivprog",
       .Name = "update",
       .Summary =
           "bring the programmer's firmware to the carried image's version, or --image FILE's",
       .About = LanesAbout,
       .Exits = RunExits({{Exit::Ok, "written, up to date, or newer kept (lanes: every lane)"}})},
      {.Id = Station,
       .Program = "kivprog",
       .Name = "station",
       .Summary = "run the job on every programmer as it is plugged in, until Ctrl-C",
       .About = "Each programmer is run once per plug; one unplugged and plugged again is run "
                "again, and several plugged at once each get a lane. Ctrl-C stops the runs under "
                "way and ends the station after a summary.",
       .Exits = {{Exit::ReportLost, "the JUnit file could not be written at the end"},
                 {Exit::NotRecorded,
                  "with --require-record: a run was kept neither in the store nor in its spool"},
                 {Exit::Usage,
                  "bad usage, a --json file that cannot be opened, a --metrics address that "
                  "cannot be listened on, or a store that cannot be used at all"},
                 {Exit::Interrupted, "ended by SIGINT (Ctrl-C)"},
                 {Exit::Terminated, "ended by SIGTERM"},
                 {Exit::HungUp, "ended by SIGHUP"}}},
      {.Id = Sync,
       .Program = "kivprog",
       .Name = "sync",
       .Summary = "forward the runs waiting in the spool to the PostgreSQL store, and say how many",
       .About = "Runs recorded while the server was away wait in the spool Kiv-Spool.db beside "
                "Kiv-Tool.ini; a running station forwards them by itself once the server answers.",
       .Exits = {{Exit::Ok, "nothing waits any more"},
                 {Exit::Failed,
                  "some runs still wait: the server or the spool failed, or they wait for "
                  "another store"},
                 {Exit::Usage,
                  "bad usage, a URI libpq cannot read, or a spool that is a link or a store "
                  "of results"}}},
      {.Id = Audit,
       .Program = "kivprog",
       .Name = "audit",
       .Summary = "the central store's audit of every change, oldest first; 'audit verify' checks "
                  "its chain of hashes",
       .About = "Every row holds the SHA-256 of its contents and of the row before it. 'kivprog "
                "audit verify' walks the whole chain and names the first row changed, removed or "
                "inserted out of order. DATE is YYYY-MM-DD (UTC, the whole day) or "
                "YYYY-MM-DDTHH:MM:SSZ.",
       .PlainArguments = true,
       .Words = "[verify]",
       .Exits = {{Exit::Ok, "listed; verify: the chain holds"},
                 {Exit::ErrorsFound, "verify: the chain is broken (the first broken link named)"},
                 {Exit::Failed, "the central store could not be read"},
                 {Exit::Usage, "bad usage, or a store that is no PostgreSQL database"}}},
      {.Id = BundlePublish,
       .Program = "kivprog",
       .Name = "bundle publish",
       .Summary = "store a signed bundle in the central store for a station group, and release "
                  "it to the group or to one canary station of it",
       .About = "Each station of the group takes it between jobs within 10 s, once it has checked "
                "the signature by a key it trusts, the hashes and that the version is no older "
                "than the one it runs.",
       .PlainArguments = true,
       .Words = "FILE",
       .Exits = {{Exit::Ok, "published"},
                 {Exit::Failed,
                  "the central store could not take it (a version the group has "
                  "already, a role that may not publish)"},
                 {Exit::Usage,
                  "bad usage, a FILE that is no signed bundle, or a store that is "
                  "no PostgreSQL database"}}},
      {.Id = BundlePromote,
       .Program = "kivprog",
       .Name = "bundle promote",
       .Summary = "release a bundle published for a group (to its canary) to the whole group",
       .PlainArguments = true,
       .Words = "VERSION",
       .Exits = {{Exit::Ok, "promoted"},
                 {Exit::Failed, "the central store could not take it (no such version)"},
                 {Exit::Usage, "bad usage, or a store that is no PostgreSQL database"}}},
      {.Id = BundleStatus,
       .Program = "kivprog",
       .Name = "bundle status",
       .Summary = "per station group: what was released to it, and which station runs what",
       .Exits = {{Exit::Ok, "shown"},
                 {Exit::Failed, "the central store could not be read"},
                 {Exit::Usage, "bad usage, or a store that is no PostgreSQL database"}}},
      {.Id = Fleet,
       .Program = "kivprog",
       .Name = "fleet",
       .Summary = "the stations by their heartbeats: alive, stale (no beat for 30 s) or gone "
                  "(none for 10 minutes), and what each runs",
       .Exits = {{Exit::Ok, "listed"},
                 {Exit::Failed, "the central store could not be read"},
                 {Exit::Usage, "bad usage, or a store that is no PostgreSQL database"}}},
      {.Id = BundleMake,
       .Program = "kivprog",
       .Name = "bundle make",
       .Summary = "write a configuration bundle: limits, image, policies, name and version",
       .About = "The bundle is unsigned: 'kivprog bundle sign' signs it.",
       .Exits = {{Exit::Ok, "written"},
                 {Exit::Failed, "the bundle could not be written"},
                 {Exit::Usage, "bad usage, or a limits file or image that cannot be used"}}},
      {.Id = BundleShow,
       .Program = "kivprog",
       .Name = "bundle show",
       .Summary = "print what a bundle holds, with every SHA-256 and its signature's key",
       .PlainArguments = true,
       .PlainName = "BUNDLE",
       .Exits = {{Exit::Ok, "shown"}, {Exit::Usage, "bad usage, or no bundle"}}},
      {.Id = BundleKeygen,
       .Program = "kivprog",
       .Name = "bundle keygen",
       .Summary = "make an Ed25519 key pair to sign bundles with (minisign's form, not encrypted)",
       .Exits = {{Exit::Ok, "made"},
                 {Exit::Failed, "a key file could not be written"},
                 {Exit::Usage, "bad usage, a key file there already, or a build without keys"}}},
      {.Id = BundleSign,
       .Program = "kivprog",
       .Name = "bundle sign",
       .Summary = "sign a bundle; minisign -V verifies the signature",
       .PlainArguments = true,
       .PlainName = "BUNDLE",
       .Exits = {{Exit::Ok, "signed"},
                 {Exit::Failed, "the bundle could not be written"},
                 {Exit::Usage,
                  "bad usage, no bundle, a key others can read, a wrong password, or a build "
                  "without signatures"}}},
      {.Id = BundleVerify,
       .Program = "kivprog",
       .Name = "bundle verify",
       .Summary = "check a bundle's signature against trusted keys, and every hash it states",
       .PlainArguments = true,
       .PlainName = "BUNDLE",
       .Exits = {{Exit::Ok, "signed by a trusted key, every hash as stated"},
                 {Exit::Failed, "refused: the reason is printed"},
                 {Exit::Usage,
                  "bad usage, an unusable trust file, or a build without signatures"}}},
      {.Id = History,
       .Program = "kivprog",
       .Name = "history",
       .Summary = "the stored runs, newest first: a table, CSV, JSON lines or JUnit XML",
       .About = "DATE is YYYY-MM-DD (UTC, the whole day) or YYYY-MM-DDTHH:MM:SSZ. A line under "
                "the table totals the runs listed: runs, PASS, FAIL, ERROR, the first-pass yield "
                "(the programmers tested whose first test run listed passed) and the final "
                "yield (whose last one passed); updates are no test runs.",
       .Exits = {{Exit::Ok, "listed"},
                 {Exit::Failed, "the store could not be read"},
                 {Exit::Usage, "bad usage: an unknown option, date or verdict"}}},
      {.Id = Report,
       .Program = "kivprog",
       .Name = "report",
       .Summary = "one self-contained HTML file with charts of the selected runs, or its "
                  "figures as JSON",
       .About = "DATE is YYYY-MM-DD (UTC, the whole day) or YYYY-MM-DDTHH:MM:SSZ.",
       .Exits = {{Exit::Ok, "written"},
                 {Exit::Failed, "the store could not be read, or FILE could not be written"},
                 {Exit::Usage,
                  "bad usage: an unknown option, date or verdict, a FILE that cannot be "
                  "written, or the store itself"}}},
      {.Id = StationWindow,
       .Program = "Kiv_Station",
       .Summary = "the station window: every programmer plugged in gets a tile and a run",
       .About = "Qt's own options (such as -platform offscreen) are understood as well.",
       .QtOptions = true,
       .Exits = {{Exit::Ok,
                  "closed, or ended by SIGTERM, SIGINT or SIGHUP (the settings are "
                  "kept)"},
                 {Exit::Usage, "bad usage"}}},
      {.Id = ToolWindow,
       .Program = "Kiv_Tool_",
       .Summary = "the KIV-PROG workbench: tests programmers and brings their firmware up to date",
       .About = "Qt's own options (such as -platform offscreen) are understood as well.",
       .PlainArguments = true,
       .QtOptions = true,
       .Exits = {{Exit::Ok,
                  "closed, or ended by SIGTERM, SIGINT or SIGHUP (the settings are "
                  "kept); also when a copy already running was brought to the front"},
                 {Exit::Usage, "bad usage"}}},
  };
  return table;
}

// Compares the whole Id rather than testing a bit, so a combined mask does not pick one of its
// members; whatever equals no Id gets the first row, kivprog's. The reference points into the
// static table and stays good.
const TCommand& CommandOf(TCommands command) {
  for (const TCommand& c : CommandTable())
    if (c.Id == command) return c;
  return CommandTable().front();
}

namespace {

// The row of an option as a command takes it, by its name or its short form.
const TOption* Find(TCommands command, std::string_view name) {
  // Commands is a set of bits, so one row can serve several commands. The check for an empty Short
  // keeps an empty name from matching all the rows that have no short form. nullptr sends Parse on
  // to Qt's options and then to the error message.
  for (const TOption& o : OptionTable())
    if ((o.Commands & command) && (o.Name == name || (!o.Short.empty() && o.Short == name)))
      return &o;
  return nullptr;
}

// Pointers into the static table, in its order, which therefore decides how the options of a
// command are listed and which missing one is named first.
std::vector<const TOption*> OptionsOf(TCommands command) {
  std::vector<const TOption*> out;
  for (const TOption& o : OptionTable())
    if (o.Commands & command) out.push_back(&o);
  return out;
}

// The text in last goes before the final item when there are at least two: "a", "b", "c" with ", "
// and " or " give "a, b or c", two items give "a or b", one stands alone and none gives an empty
// text. Passing the same text twice makes it a plain separator.
std::string Join(const std::vector<std::string>& items, std::string_view between,
                 std::string_view last) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i)
    out.append(i == 0 ? "" : i + 1 == items.size() ? last : between).append(items[i]);
  return out;
}

// "3.3|5" or what the row calls its value.
std::string ValueText(const TOption& o) {
  // Choices go before Value: the rows that list choices leave Value unset, so their text is made
  // from the choices themselves.
  if (o.Choices.empty()) return std::string(o.Value);
  return Join({o.Choices.begin(), o.Choices.end()}, "|", "|");
}

// "3.3 or 5", for messages.
std::string ChoiceWords(const TOption& o) {
  return Join({o.Choices.begin(), o.Choices.end()}, ", ", " or ");
}

// "--port NAME", "--simulate[=SWITCH,...]", "--trace".
std::string Label(const TOption& o) {
  // Serves the usage, the help and the error messages, so all three show an option in one form.
  // The brackets of an attached option say two things at once: the value may be left out, and when
  // it is there it has to follow an equals sign, not a blank.
  switch (o.Takes) {
    case TTakes::Nothing:
      return std::string(o.Name);
    case TTakes::Next:
      return std::string(o.Name) + " " + ValueText(o);
    case TTakes::Attached:
      return std::string(o.Name) + "[=" + ValueText(o) + "]";
  }
  return {};
}

// The words of one usage line after its start, wrapped under the first word.
void Wrap(std::ostream& out, const std::string& start, const std::vector<std::string>& words) {
  std::string line = start;
  for (const std::string& w : words) {
    // The words here are whole labels with blanks inside, so an option is not parted from its
    // value. The first test keeps an overlong label from leaving an empty line in front of it. For
    // "test" the start takes 19 characters and the one-of group 55, which fills the line to 75;
    // "[--power 3.3|5]" would bring it to 91 and so opens a new line.
    if (line.size() > start.size() && line.size() + 1 + w.size() > LineWidth) {
      out << line << "\n";
      line = std::string(start.size(), ' ');
    }
    line += " " + w;
  }
  // Written even without a single word: "ports" has nothing but --help, so its usage is just the
  // start, "usage: kivprog ports".
  out << line << "\n";
}

// A command's synopsis: what it needs first, then the one-of group, then the rest in brackets.
// --help is left out: every command takes it.
std::vector<std::string> Synopsis(TCommands command) {
  // For "test" this gives "(--port NAME ... | --all | --simulate[=SWITCH,...] ...)" first and
  // "[--power 3.3|5]" and the other optional ones after it. The three dots follow an option that
  // may be repeated.
  std::vector<std::string> needed, group, rest;
  for (const TOption* o : OptionsOf(command)) {
    if (o->Name == "--help") continue;
    const std::string label = Label(*o) + (o->Repeats ? " ..." : "");
    if (o->Need == TNeed::Always)
      needed.push_back(label);
    else if (o->Need == TNeed::OneOf)
      group.push_back(label);
    else
      rest.push_back("[" + label + "]");
  }
  // The group becomes a single element, so Wrap keeps its parentheses on one line. It goes behind
  // the options that are needed in any case and before the optional ones.
  if (!group.empty()) needed.push_back("(" + Join(group, " | ", " | ") + ")");
  needed.insert(needed.end(), rest.begin(), rest.end());
  // PlainName closes the line, as in "bundle sign --key FILE [--out FILE] BUNDLE". The Words of a
  // command stand elsewhere, directly behind its name, because Invocation adds them to the start
  // of the line.
  if (command != Kivprog && !CommandOf(command).PlainName.empty())
    needed.emplace_back(CommandOf(command).PlainName);
  return needed;
}

// Gives "kivprog bundle publish FILE" for a command with Words, "kivprog ports" for one without,
// and the bare program name for a window, whose Name is empty.
std::string Invocation(const TCommand& c) {
  return std::string(c.Program) + (c.Name.empty() ? "" : " " + std::string(c.Name)) +
         (c.Words.empty() ? "" : " " + std::string(c.Words));
}

void WriteUsage(std::ostream& out, TCommands command) {
  if (command != Kivprog) {
    Wrap(out, "usage: " + Invocation(CommandOf(command)), Synopsis(command));
    return;
  }
  // kivprog alone: every command's usage, then what it takes without one, each a line.
  std::string start = "usage: ";
  for (const TCommand& c : CommandTable()) {
    // The windows are programs of their own with a usage of their own, and the kivprog row is
    // handled after the loop.
    if (c.Program != "kivprog" || c.Id == Kivprog) continue;
    Wrap(out, start + Invocation(c), Synopsis(c.Id));
    // From the second command on, "usage: " is replaced by as many blanks, so the word stands once
    // and the commands line up under the first.
    start = std::string(start.size(), ' ');
  }
  // Synopsis wraps an optional label in brackets, and the substr takes them off again:
  // "[--version]" becomes "kivprog --version". This relies on the kivprog rows having no Need; a
  // needed option has no brackets and would lose its own first and last character here.
  for (const std::string& alone : Synopsis(Kivprog))
    out << start << "kivprog " << alone.substr(1, alone.size() - 2) << "\n";
}

// Writes text after start, its words wrapped into lines of LineWidth indented by indent; a start as
// wide as the indent or wider stands on a line of its own.
void WriteWrapped(std::ostream& out, std::string start, std::size_t indent, std::string_view text) {
  // At least one blank has to remain between start and text. With an indent of 23, a start of 22
  // characters still shares the line with its text, and one of 23 gets a line to itself.
  if (start.size() + 1 > indent) {
    out << start << "\n";
    start.clear();
  }
  // Pads a short start up to the column; a start that was printed and cleared above becomes a
  // blank indent of the same width.
  start.resize(indent, ' ');
  std::string line = start;
  // Reading with >> splits at any white space, so several blanks or a line break inside a text
  // count as one gap. Text that needs its own layout must not go through here.
  std::istringstream words{std::string(text)};
  for (std::string w; words >> w;) {
    // A line longer than the indent already holds a word. Without that test, a first word too long
    // for the line would be preceded by a line of blanks.
    if (line.size() > indent && line.size() + 1 + w.size() > LineWidth) {
      out << line << "\n";
      line = std::string(indent, ' ');
    }
    line += (line.size() > indent ? " " : "") + w;
  }
  // Also written when the text is empty, so a label without help would still appear.
  out << line << "\n";
}

// The two leading blanks count towards HelpColumn. A label of up to 20 characters therefore shares
// its line with the help, as "--port NAME" does with its 11; "--simulate[=SWITCH,...]" has 23 and
// stands above its help.
void WriteEntry(std::ostream& out, const std::string& label, std::string_view help) {
  WriteWrapped(out, "  " + label, HelpColumn, help);
}

// The names come in the order of the command table, not of the bits: Test and Update give "test,
// update". Rows without a name are passed over, so the windows and kivprog itself cannot leave an
// empty item between two commas.
std::string CommandNames(TCommands commands) {
  std::vector<std::string> names;
  for (const TCommand& c : CommandTable())
    if ((commands & c.Id) && !c.Name.empty()) names.push_back(std::string(c.Name));
  return Join(names, ", ", ", ");
}

// The short form is added here and not in Label, so it shows in the help's option list but not in
// the usage lines or messages.
std::string HelpLabel(const TOption& o) {
  return Label(o) + (o.Short.empty() ? "" : ", " + std::string(o.Short));
}

// The indent of 7 leaves room for a status of up to four digits after the two blanks, with its
// meaning on the same line.
void WriteExits(std::ostream& out, const TCommand& c) {
  out << "\nexit status:\n";
  for (const auto& [status, meaning] : c.Exits)
    WriteWrapped(out, "  " + std::to_string(status), 7, meaning);
}

// Builds the whole text in memory and returns it, so that HelpText and Parse can share it. The
// parts come in a fixed order: usage, summary, commands or options, About, the caller's extra
// text, exit statuses.
std::string Help(TCommands command, std::string_view moreHelp) {
  const TCommand& c = CommandOf(command);
  std::ostringstream out;
  WriteUsage(out, command);
  WriteWrapped(out, "", 2, c.Summary);
  out << "\n";
  if (command == Kivprog) {
    // The commands come first and the options after them. What a command needs in detail is left
    // to its own --help, which takes the other branch below.
    for (const TCommand& sub : CommandTable())
      if (sub.Program == "kivprog" && sub.Id != Kivprog)
        WriteEntry(out, std::string(sub.Name), sub.Summary);
    out << "\n";
    // Every option of every command once, with the commands that take it so.
    for (const TOption& o : OptionTable()) {
      // The commands' own --help is told by kivprog's.
      if (!(o.Commands & KivprogCommands) || (o.Name == "--help" && !(o.Commands & Kivprog)))
        continue;
      // The windows' bits go first, then kivprog's own. What is left names the commands in front
      // of the help text, as in "test, update: the programmer's serial port; ...".
      const TCommands takers = o.Commands & KivprogCommands & ~Kivprog;
      std::string help(o.Help);
      // An option kivprog takes itself, such as --version, gets no command names in front, since
      // it is used without a command.
      if (!(o.Commands & Kivprog)) help = CommandNames(takers) + ": " + help;
      WriteEntry(out, HelpLabel(o), help);
    }
  } else {
    for (const TOption* o : OptionsOf(command))
      WriteEntry(out, HelpLabel(*o), o->Help);
  }
  if (!c.About.empty()) {
    out << "\n";
    WriteWrapped(out, "", 2, c.About);
  }
  // Printed as it is, without wrapping: the caller's text has to bring its own indents and its
  // final line end, or the exit statuses would run on from it.
  if (!moreHelp.empty()) out << "\n" << moreHelp;
  WriteExits(out, c);
  return out.str();
}

// Qt's own options, as its application objects take them out of the command line (also written
// with two dashes); the valued ones take the next argument unless written NAME=VALUE.
struct TQtOption {
  // Without dashes, because QtArguments strips one or two before it compares.
  std::string_view Name;
  // Whether the value may stand in the next argument. Set wrongly, the value would be read as an
  // argument of our own, or one of our own would be swallowed as a value.
  bool Valued;
};
// The list is what lets a window tell Qt's options from a mistyped one: a name that is not here is
// refused as unknown before Qt sees the command line. It is consulted just for commands whose row
// sets QtOptions, and after their own rows.
constexpr TQtOption QtOptions[] = {
    {"platform", true},
    {"platformpluginpath", true},
    {"platformtheme", true},
    {"plugin", true},
    {"qwindowgeometry", true},
    {"qwindowicon", true},
    {"qwindowtitle", true},
    {"session", true},
    {"display", true},
    {"geometry", true},
    {"title", true},
    {"name", true},
    {"icon", true},
    {"visual", true},
    {"style", true},
    {"stylesheet", true},
    {"reverse", false},
    {"widgetcount", false},
    {"nograb", false},
    {"dograb", false},
    {"sync", false},
    {"testability", false},
    {"qmljsdebugger", false},
    {"fontengine", false},
    {"dialogs", false},
};

// How many arguments from args[i] on belong to a Qt option: 0 when args[i] is none.
std::size_t QtArguments(const std::vector<std::string>& args, std::size_t i) {
  // "-platform offscreen" counts 2, "-platform=offscreen" counts 1, and "--sync" counts 1 because
  // it takes no value. A valued option at the very end also counts 1, so the caller does not step
  // past the end of the list; what to do without the value is then Qt's affair.
  std::string_view a = args[i];
  // A lone "-" is no option, and a bare "--" falls through below with an empty name that matches
  // nothing.
  if (a.size() < 2 || a[0] != '-') return 0;
  a.remove_prefix(a.starts_with("--") ? 2 : 1);
  const std::size_t eq = a.find('=');
  const std::string_view name = a.substr(0, eq);
  for (const TQtOption& q : QtOptions)
    if (q.Name == name)
      return eq == std::string_view::npos && q.Valued && i + 1 < args.size() ? 2 : 1;
  return 0;
}

// What a command is called in a message: "test", or the window's program.
std::string Called(const TCommand& c) {
  return std::string(c.Name.empty() ? c.Program : c.Name);
}

// The message for an option this command does not take.
std::string NotTaken(const TCommand& c, std::string_view name) {
  // Looks through the commands of the same program to tell a misplaced option from an unknown one.
  // "kivprog ports --power 5" answers "ports takes no --power", "kivprog --power 5" answers
  // "--power goes after a command", and a name no command of the program takes is called unknown.
  // An option of a window alone counts as unknown in kivprog.
  for (const TCommand& other : CommandTable())
    if (other.Program == c.Program && Find(other.Id, name)) {
      if (c.Id == Kivprog) return std::string(name) + " goes after a command";
      return Called(c) + " takes no " + std::string(name);
    }
  return "unknown option " + std::string(name);
}

// What the command needs and was not given, or nothing.
std::optional<std::string> Missing(const TCommand& c, const TGiven& given) {
  // An option needed in any case is reported the moment it is found missing; the one-of group has
  // to be read to its end first, so that the message can list it whole: "test needs --port NAME,
  // --all or --simulate[=SWITCH,...]".
  std::vector<std::string> oneOf;
  bool oneGiven = false;
  for (const TOption* o : OptionsOf(c.Id)) {
    if (o->Need == TNeed::Always && !given.Has(o->Name)) return Called(c) + " needs " + Label(*o);
    if (o->Need == TNeed::OneOf) {
      oneOf.push_back(Label(*o));
      oneGiven = oneGiven || given.Has(o->Name);
    }
  }
  if (!oneOf.empty() && !oneGiven) return Called(c) + " needs " + Join(oneOf, ", ", " or ");
  return std::nullopt;
}

// The position of a chosen value among its option's choices.
int ChoiceIndex(TCommands command, std::string_view name, const std::optional<std::string>& value) {
  // For --power, "3.3" gives 0 and "5" gives 1. Without the option the answer is also 0, so the
  // first choice of the row has to be the default, and the order of the choices must not change
  // without the code that reads the index. A command that has no such row, as update has none for
  // --power, gets 0 as well.
  const TOption* o = Find(command, name);
  if (!o || !value) return 0;
  const auto at = std::find(o->Choices.begin(), o->Choices.end(), *value);
  return at == o->Choices.end() ? 0 : static_cast<int>(at - o->Choices.begin());
}

// A two-word command is one name with a single blank, "bundle make", so the caller joins the words
// before asking. Skipping rows without a name keeps an empty word from choosing kivprog itself.
// Upper and lower case count.
std::optional<TCommands> KivprogCommandNamed(std::string_view name) {
  for (const TCommand& c : CommandTable())
    if (c.Program == "kivprog" && !c.Name.empty() && c.Name == name) return c.Id;
  return std::nullopt;
}

}  // namespace

std::string HelpText(TCommands command) {
  return Help(command, {});
}

std::string UsageText(TCommands command) {
  std::ostringstream out;
  WriteUsage(out, command);
  return out.str();
}

// Returns the status so that a caller can print and leave in one expression, either directly from
// its command or wrapped in a TExit. The message comes first and the usage of that one command
// after it.
int UsageError(TCommands command, const std::string& why, std::ostream& err) {
  err << CommandOf(command).Program << ": " << why << "\n" << UsageText(command);
  err.flush();
  return Exit::Usage;
}

namespace {

// The generic parser. args: what follows the command's name (for a window: the program's name).
// moreHelp is printed after the help (the stand-in's switches, which live elsewhere).
TResult<TGiven> Parse(TCommands command, const std::vector<std::string>& args, std::ostream& out,
                      std::ostream& err, std::string_view moreHelp = {}) {
  // The row gives what depends on the command as a whole: whether plain words are accepted,
  // whether Qt's options are skipped, and the program name for the version.
  const TCommand& c = CommandOf(command);
  TGiven given;
  given.Command = command;
  // The first error is the one reported, but the whole line is read: --help or --version
  // anywhere wins over it, so they answer whatever else the line holds.
  std::optional<std::string> error;
  // Views a name in the static option table, not the argument, so it stays good after the loop.
  std::optional<std::string_view> asked;
  // Keeping the first error matters because later ones can be mere consequences: after an unknown
  // "--bogus X", the X is read as a stray argument and fails too, but the message still names
  // --bogus.
  const auto fail = [&](std::string why) {
    if (!error) error = std::move(why);
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" and an empty argument count as plain words here. Where "-" means standard output
    // it is the value of an option and has been consumed together with it, so it does not get this
    // far.
    if (a.size() < 2 || a[0] != '-') {
      if (c.PlainArguments)
        given.Plain.push_back(a);
      else
        fail("unexpected argument " + a);
      continue;
    }
    // --name=value is split; only an attached option takes a value so.
    const std::size_t eq = a.starts_with("--") ? a.find('=') : std::string::npos;
    // Without an equals sign eq is npos, and substr takes the whole argument. Arguments with a
    // single dash are not split, so "-h=x" is looked up as it stands and not found.
    const std::string name = a.substr(0, eq);
    const TOption* o = Find(command, name);
    if (!o) {
      // Asked only after our own table, so a row of ours would win over a Qt option of the same
      // name. For kivprog's commands QtOptions is not set, and the answer is 0.
      if (const std::size_t qt = c.QtOptions ? QtArguments(args, i) : 0) {
        // The loop's own ++i accounts for one argument, so this adds the rest: 1 for "-platform
        // offscreen", 0 for "-platform=offscreen".
        i += qt - 1;
        continue;
      }
      fail(NotTaken(c, name));
      continue;
    }
    std::string value;
    bool valued = false;
    switch (o->Takes) {
      case TTakes::Nothing:
        if (eq != std::string::npos) {
          fail(name + " takes no value");
          continue;
        }
        break;
      case TTakes::Next:
        if (eq != std::string::npos) {
          fail(name + " takes its value as the next argument: " + Label(*o));
          continue;
        }
        // An option in the value's place means the value was left out.
        if (i + 1 >= args.size() || (args[i + 1].size() > 2 && args[i + 1].starts_with("--"))) {
          fail(name + " needs " + (o->Choices.empty() ? ValueText(*o) : ChoiceWords(*o)));
          // i is not moved on, so the argument that stood in the value's place is read as an
          // option in the next round. In "--port --help" the help is therefore still found, and
          // wins.
          continue;
        }
        // Steps over the value, or the loop would take it for an argument of its own. The test
        // above lets a value begin with a single dash, so "--json -" works, and "--limit -5"
        // reaches the number check, which names the value in its message.
        value = args[++i];
        valued = true;
        break;
      case TTakes::Attached:
        // Without the equals sign the next argument is left alone: in "--simulate supply=5" the
        // second word is not the switches but a stray argument.
        if (eq != std::string::npos) {
          value = a.substr(eq + 1);
          valued = true;
        }
        break;
    }
    // The test of Takes leaves out the --version of "bundle make", which is a valued option and
    // has to be stored like any other.
    if ((o->Name == "--help" || o->Name == "--version") && o->Takes == TTakes::Nothing) {
      // The first of the two decides when both are given. Neither is stored in Values.
      if (!asked) asked = o->Name;
      continue;
    }
    // valued leaves flags and a bare --simulate out of this check, as their empty text is no
    // mistake. Rows with EmptyAllowed, the --db of the run commands, history, report and sync, let
    // '' through as an answer of its own.
    if (valued && value.empty() && !o->EmptyAllowed) {
      fail(name + " needs " + ValueText(*o) + ", not an empty value");
      continue;
    }
    // The match is exact, so "JSON" is refused where "json" is a choice. Because of this check the
    // typed parses can look a chosen value up without handling a stranger. The rows with choices
    // all take their value from the next argument, so value is set by now.
    if (!o->Choices.empty() &&
        std::find(o->Choices.begin(), o->Choices.end(), value) == o->Choices.end()) {
      fail(name + " takes " + ChoiceWords(*o) + ", not " + value);
      continue;
    }
    // Stored under the long name, which is what the typed parses ask for.
    std::vector<std::string>& values = given.Values[std::string(o->Name)];
    // Works for flags as well, because a flag pushes its empty text too: the second --force finds
    // one entry there and is refused.
    if (!values.empty() && !o->Repeats) {
      fail(name + " given more than once");
      continue;
    }
    values.push_back(value);
  }
  // Decided before any error and before Missing, so "kivprog test --help" answers without a port.
  // The text goes to out and the status is Ok, as the caller got what it asked for.
  if (asked == "--help") {
    out << Help(command, moreHelp) << std::flush;
    return TExit{Exit::Ok};
  }
  if (asked == "--version") {
    out << c.Program << " " << ProgramVersion << "\n" << std::flush;
    return TExit{Exit::Ok};
  }
  // Looked for just when the line was otherwise right. With "--port" at the end of the line, the
  // message is that its value is absent, not that test needs a port.
  if (!error) error = Missing(c, given);
  // The one place where a failed line is printed, so a line with several mistakes still gives one
  // message and one usage.
  if (error) return TExit{UsageError(command, *error, err)};
  return given;
}

}  // namespace

// Rewrites the two words into options and passes everything else through. "help test" becomes
// "test --help", and a bare "help" becomes "--help". The vector is taken by value because it is
// changed in place.
std::vector<std::string> SpelledOut(std::vector<std::string> args) {
  if (args.empty()) return args;
  if (args[0] == "version") {
    // What follows stays on the line. It does no harm to a right line or a wrong one, since
    // --version wins over errors in Parse.
    args[0] = "--version";
  } else if (args[0] == "help") {
    args.erase(args.begin());
    // "help bundle make" is "bundle make --help".
    const std::size_t words = args.size() >= 2 && args[0] == "bundle" ? 2 : 1;
    // The min keeps the place inside the list when nothing follows "help". Putting --help right
    // behind the command's words, ahead of further arguments, keeps an option at the end of the
    // line from taking it for its value.
    args.insert(args.begin() + std::min(words, args.size()), "--help");
  }
  return args;
}

// Chooses the command and does not look at its arguments; the typed parse of that command gets the
// same list and checks them. For a bundle command two words are used up, otherwise one.
TResult<TCommands> ParseKivprog(const std::vector<std::string>& args, std::ostream& out,
                                std::ostream& err) {
  if (args.empty()) return TExit{UsageError(Kivprog, "no command given", err)};
  if (args[0].starts_with("-")) {
    // Handles --help and --version of kivprog itself. An option that belongs to a command ends
    // here too, with the message that it goes after a command.
    const auto given = Parse(Kivprog, args, out, err);
    if (const TExit* done = std::get_if<TExit>(&given)) return *done;
    return TExit{UsageError(Kivprog, "no command given", err)};
  }
  if (args[0] == "bundle") {
    if (args.size() >= 2 && !args[1].starts_with("-"))
      if (const auto command = KivprogCommandNamed("bundle " + args[1])) return *command;
    // Taken from the command table so the message follows it. The 7 is the length of "bundle "
    // with its blank: "bundle make" is listed as "make".
    std::vector<std::string> subcommands;
    for (const TCommand& c : CommandTable())
      if (c.Name.starts_with("bundle ")) subcommands.emplace_back(c.Name.substr(7));
    return TExit{UsageError(Kivprog,
                            "bundle takes one of " + Join(subcommands, ", ", " or ") +
                                (args.size() >= 2 ? ", not " + args[1] : std::string()),
                            err)};
  }
  if (const auto command = KivprogCommandNamed(args[0])) return *command;
  return TExit{UsageError(Kivprog, "unknown command " + args[0], err)};
}

namespace {

// Whether two report targets are one file: the same file where it is there (through a link, or
// "a" and "./a"), the same name once made absolute and resolved where it is not yet; "-" is
// standard output, whatever that is.
bool SameTarget(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  // Two "-" meet here, before any path is asked for, so this also holds where /dev/stdout does not
  // exist.
  if (a == b) return true;
  const auto path = [](const std::string& t) {
    const std::string name = t == "-" ? "/dev/stdout" : t;  // no such name on Windows: no match
    // Built from UTF-8 text on purpose: a path made from plain chars would be read in the local
    // code page on Windows, and names beyond ASCII could miss their file.
    return fs::path(std::u8string(name.begin(), name.end()));
  };
  std::error_code ea, eb;
  // Compares the files themselves, so two links to one file match. It reports an error when
  // neither file is there, which is the usual case for new reports; the error is not the answer,
  // and the names are compared next.
  if (fs::equivalent(path(a), path(b), ea)) return true;
  // weakly_canonical resolves links in the part of the path that exists and tidies the rest as
  // text. It is given an absolute path so that "a" and "./a" end as the same name before either
  // file has been written.
  const fs::path ra = fs::weakly_canonical(fs::absolute(path(a), ea), ea);
  const fs::path rb = fs::weakly_canonical(fs::absolute(path(b), eb), eb);
  // When a path cannot be resolved the two count as different, so the run is not refused on a
  // guess.
  return !ea && !eb && ra == rb;
}

}  // namespace

// Shared by the run commands, "image" and "bundle make", so the pair follows one rule. Nothing
// means no objection. It looks at the text alone; the file is neither opened nor hashed here.
std::optional<std::string> CheckImageOptions(const std::optional<std::string>& image,
                                             const std::optional<std::string>& sha256) {
  if (sha256 && !image) return "--sha256 goes with --image";
  if (sha256 && !IsSha256Hex(*sha256))
    return "--sha256 takes the 64 hex digits of a SHA-256, not " + *sha256;
  return std::nullopt;
}

bool TRunCommand::Lanes() const {
  // One --port with one --simulate makes no lanes, and ParseRunCommand refuses that pair; two
  // --port beside one --simulate do. The station's rows have none of these three options, and the
  // first test says outright that it is not run this way.
  return Command != Station && (All || Ports.size() > 1 || Simulate.size() > 1);
}

namespace {

// A whole number as typed: digits only, at most maxDigits of them (at most 18, so it stays inside
// 64 bits), and at least 1.
std::optional<std::int64_t> WholeNumberOf(std::string_view text, std::size_t maxDigits) {
  // Leading zeros count as digits: "007" is 7 where at least three are allowed. Signs and blanks
  // are refused, so "+5" and " 5" are no numbers here.
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Cannot overflow within the limit of 18 digits: the largest such number is just under 10 to
    // the power of 18, and a signed 64-bit integer holds more than nine times that.
    n = n * 10 + (c - '0');
  }
  // Turns away "0" and "000", which pass the digit test.
  if (n < 1) return std::nullopt;
  return n;
}

// The format --format chose among its option's choices, each a format's name; fallback without it.
TFormat FormatOf(const TGiven& g, TFormat fallback = TFormat::Table) {
  // Parse has already held the word against the command's choices, so the loop finds it whenever
  // --format was given. The fallback stands for the option being absent, not for a wrong word.
  const auto format = g.Value("--format");
  for (const TFormat f :
       {TFormat::Table, TFormat::Csv, TFormat::Json, TFormat::Junit, TFormat::Html})
    if (format && FormatName(f) == *format) return f;
  return fallback;
}

// A count as typed: at least 1 and at most a billion (no store holds more runs).
std::optional<std::int64_t> CountOf(const std::string& text) {
  // Ten digits are needed for 1000000000 itself, but they would also let 9999999999 through, hence
  // the second test.
  const auto n = WholeNumberOf(text, 10);
  if (!n || *n > 1'000'000'000) return std::nullopt;
  return n;
}

}  // namespace

TResult<TRunCommand> ParseRunCommand(const std::vector<std::string>& args, std::ostream& out,
                                     std::ostream& err) {
  // args[0] still holds the command's name here, as it does for the other kivprog parses. It is
  // looked up again instead of being passed in, so the function can also be called without
  // ParseKivprog before it.
  const std::optional<TCommands> command =
      args.empty() ? std::nullopt : KivprogCommandNamed(args[0]);
  // The bit test turns away commands that exist but make no runs, such as "ports".
  if (!command || !(*command & (Test | Update | Station)))
    return TExit{
        UsageError(Kivprog, args.empty() ? "no command given" : "unknown command " + args[0], err)};
  const auto parsed = Parse(*command, {args.begin() + 1, args.end()}, out, err);
  if (const TExit* done = std::get_if<TExit>(&parsed)) return *done;
  const TGiven& g = std::get<TGiven>(parsed);

  TRunCommand r;
  r.Command = *command;
  // The loop below tests for a prefix: rfind with position 0 can match at the very start or not at
  // all.
  r.Ports = g.All("--port");
  // Refused before anything runs: such a port could only fail at every opening.
  for (const std::string& port : r.Ports)
    if (port.rfind(SecureRemotePortScheme, 0) == 0 && !TTcpSocket::HasTls())
      return TExit{UsageError(*command,
                              "--port " + port + ": this build has no TLS for " +
                                  SecureRemotePortScheme + " ports (" + RemotePortScheme +
                                  " ports work)",
                              err)};
  r.All = g.Has("--all");
  // One entry per --simulate, with an empty text for one that has no switches. Lanes counts these
  // entries.
  r.Simulate = g.All("--simulate");
  // For update there is no --power row, and ChoiceIndex then gives 0, the same as for a test
  // without the option. The bundle rule below therefore asks whether --power was given and does
  // not look at this number.
  r.PowerIndex = ChoiceIndex(*command, "--power", g.Value("--power"));
  r.Force = g.Has("--force");
  r.Trace = g.Has("--trace");
  r.Json = g.Value(name::Json);
  r.Junit = g.Value(name::Junit);
  // Kept optional because three answers are possible: not given leaves the choice to the settings,
  // '' turns recording off, and anything else names the store.
  r.Db = g.Value("--db");
  r.RequireRecord = g.Has("--require-record");
  // The table's choices are the jobs' names.
  r.Job = *command == Station  ? ParseJob(g.Value("--job").value_or("test")).value_or(TJob::Test)
          : *command == Update ? TJob::Update
                               : TJob::Test;
  // An empty text stands for not given. It cannot be mistaken for a typed one, as Parse refuses
  // --watch ''.
  r.Watch = g.Value("--watch").value_or("");
  r.Match = g.All("--match");
  r.StationName = g.Value("--station-name");
  r.Operator = g.Value("--operator");
  r.Order = g.Value("--order");
  r.Metrics = g.Value("--metrics");
  r.Panel = g.Value("--panel");
  r.PanelPublic = g.Has("--panel-public");
  r.Slots = g.Value("--slots");
  // The pair is checked here, but not the address: whether --panel names one that other machines
  // reach is not decided in this function.
  if (r.PanelPublic && !r.Panel)
    return TExit{UsageError(*command, "--panel-public goes with --panel", err)};
  // Checks the three values that are kept with every run by one rule. The message is put together
  // from the option's name and the reason, so the reason has to read on from the name.
  for (const auto& [name, value] :
       {std::pair{"--station-name", &r.StationName}, std::pair{"--operator", &r.Operator},
        std::pair{"--order", &r.Order}})
    if (const auto why = *value ? IdentityValueProblem(**value) : std::nullopt)
      return TExit{UsageError(*command, std::string(name) + " " + *why, err)};
  // For test and update the patterns choose among the ports that --all finds, and ports named one
  // by one leave nothing to choose. The station takes --match by itself, since it has no --all.
  if (!r.Match.empty() && *command != Station && !r.All)
    return TExit{UsageError(*command, "--match goes with --all", err)};
  r.Limits = g.Value("--limits");
  r.Image = g.Value("--image");
  r.Sha256 = g.Value("--sha256");
  r.NoDowngrade = g.Has("--no-downgrade");
  r.Bundle = g.Value("--bundle");
  r.Trust = g.Value("--trust");
  r.Group = g.Value("--group");
  // Follows the same rule as the names above, but comes later, so a line with a bad operator and a
  // bad group is told about the operator first.
  if (const auto why = r.Group ? IdentityValueProblem(*r.Group) : std::nullopt)
    return TExit{UsageError(*command, "--group " + *why, err)};
  // A bundle decides what the files and switches would: both at once would leave it unclear.
  if (r.Bundle)
    for (const auto& [name, given] :
         {std::pair{"--limits", r.Limits.has_value()}, std::pair{"--image", r.Image.has_value()},
          std::pair{"--power", g.Has("--power")}, std::pair{"--job", g.Has("--job")},
          std::pair{"--no-downgrade", r.NoDowngrade}})
      if (given)
        return TExit{UsageError(*command, std::string(name) + " is the bundle's to decide", err)};
  // Comes after the bundle's rule on purpose. --sha256 is not in that list and need not be: beside
  // a bundle --image has been refused already, so a --sha256 left on the line fails here for want
  // of its image.
  if (auto why = CheckImageOptions(r.Image, r.Sha256))
    return TExit{UsageError(*command, *why, err)};
  // Lanes reads Ports, All and Simulate, so this check and the last one have to stay below the
  // lines that fill them.
  if (r.Lanes() && r.Trace)
    return TExit{UsageError(*command, "--trace follows a single port", err)};
  // Each report would replace the other's, or be written into it.
  if (r.Json && r.Junit && SameTarget(*r.Json, *r.Junit))
    return TExit{UsageError(*command, "--json and --junit name one file", err)};
  if (*command != Station && !r.Lanes() && !r.Ports.empty() && !r.Simulate.empty())
    return TExit{UsageError(*command, "a single run takes --port or --simulate, not both", err)};
  return r;
}

TResult<TSyncCommand> ParseSyncCommand(const std::vector<std::string>& args, std::ostream& out,
                                       std::ostream& err) {
  // args has to begin with the word "sync": begin() + 1 skips it without a check, so the list must
  // not be empty.
  const auto parsed = Parse(Sync, {args.begin() + 1, args.end()}, out, err);
  if (const TExit* done = std::get_if<TExit>(&parsed)) return *done;
  // An empty --db is passed on as such; the row allows it, and the caller can tell it from an
  // absent one.
  return TSyncCommand{std::get<TGiven>(parsed).Value("--db")};
}

TResult<TImageCommand> ParseImageCommand(const std::vector<std::string>& args, std::ostream& out,
                                         std::ostream& err) {
  // The command's name is skipped unchecked here too, so the list needs at least that one word.
  const auto parsed = Parse(Image, {args.begin() + 1, args.end()}, out, err);
  if (const TExit* done = std::get_if<TExit>(&parsed)) return *done;
  const TGiven& g = std::get<TGiven>(parsed);
  // Filled by position, so the order has to follow the fields of TImageCommand. All three are
  // optional texts, and a swap would compile without a word.
  TImageCommand c{g.Value("--image"), g.Value("--sha256"), g.Value("--write")};
  if (const auto why = CheckImageOptions(c.Image, c.Sha256))
    return TExit{UsageError(Image, *why, err)};
  return c;
}

// Serves history and report with one struct. Options just one of them has, such as --limit or
// --subgroup, come back as not given for the other, because Parse has refused them before.
// moreHelp is the text about the verdicts, printed with --help.
TResult<THistoryCommand> ParseHistoryCommand(const std::vector<std::string>& args,
                                             std::ostream& out, std::ostream& err,
                                             std::string_view moreHelp) {
  const std::optional<TCommands> command =
      args.empty() ? std::nullopt : KivprogCommandNamed(args[0]);
  if (!command || !(*command & (History | Report)))
    return TExit{
        UsageError(Kivprog, args.empty() ? "no command given" : "unknown command " + args[0], err)};
  const auto parsed = Parse(*command, {args.begin() + 1, args.end()}, out, err, moreHelp);
  if (const TExit* done = std::get_if<TExit>(&parsed)) return *done;
  const TGiven& g = std::get<TGiven>(parsed);

  THistoryCommand h;
  h.Command = *command;
  h.Serial = g.Value("--serial");
  h.Port = g.Value("--port");
  h.Station = g.Value("--station");
  if (const auto limit = g.Value("--limit")) {
    // CountOf gives nothing both for a text that is no number and for one out of range, so one
    // message with the range covers both.
    h.Limit = CountOf(*limit);
    if (!h.Limit)
      return TExit{UsageError(
          *command, "--limit takes a number of runs from 1 to 1000000000, not " + *limit, err)};
  }
  // "day" leaves SubgroupRuns as the struct sets it, the same as no option at all. "25" sets 25,
  // while "1" and "1001" are refused.
  if (const auto subgroup = g.Value("--subgroup"); subgroup && *subgroup != "day") {
    const std::optional<std::int64_t> runs = CountOf(*subgroup);
    if (!runs || *runs < 2 || *runs > 1000)
      return TExit{UsageError(
          *command, "--subgroup takes day or a number of runs from 2 to 1000, not " + *subgroup,
          err)};
    // The cast loses nothing, as the value lies between 2 and 1000 by now.
    h.SubgroupRuns = int(*runs);
  }
  h.Local = g.Has("--local");
  h.Wide = g.Has("--wide");
  h.Operator = g.Value("--operator");
  h.Order = g.Value("--order");
  // One loop for both ends, which differ in the last member: for --until a bare day is to count to
  // its end, for --since from its start. The text is kept beside the milliseconds because the
  // report's heading and its history command show it as typed.
  for (const auto& [name, date, endOfDay] :
       {std::tuple{"--since", &h.Since, false}, std::tuple{"--until", &h.Until, true}}) {
    const auto text = g.Value(name);
    if (!text) continue;
    const auto ms = ParseDate(*text, endOfDay);
    if (!ms)
      return TExit{UsageError(
          *command, std::string(name) + " takes YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ, not " + *text,
          err)};
    *date = TGivenDate{*text, *ms};
  }
  // Equal instants are refused as well as reversed ones. The same day on both sides still works,
  // because the two ends are read with different endOfDay values and so lie a day apart.
  if (h.Since && h.Until && h.Since->Ms >= h.Until->Ms)
    return TExit{UsageError(*command, "--since lies after --until", err)};
  if (const auto job = g.Value("--job")) h.Job = ParseJob(*job);  // the table's choices
  if (const auto verdicts = g.Value("--verdict")) {
    std::vector<std::string> names;
    std::istringstream in(*verdicts);
    for (std::string item; std::getline(in, item, ',');)
      names.push_back(item);
    // getline gives no item after a final comma, so "failed," would pass as one name. The empty
    // name added here makes it fail like the empty one in the middle of "a,,b", which getline does
    // return.
    if (verdicts->ends_with(",")) names.emplace_back();
    for (const std::string& name : names) {
      // One word can stand for several verdicts, so a list comes back; an empty list is what marks
      // an unknown word.
      const std::vector<TVerdict> named = VerdictsNamed(name);
      if (named.empty())
        return TExit{UsageError(*command,
                                "unknown verdict " + (name.empty() ? std::string("''") : name) +
                                    " (one of " + VerdictWords() + ")",
                                err)};
      // PASS and written,passed name a verdict twice; the filter holds each once.
      for (TVerdict v : named)
        if (std::find(h.Verdicts.begin(), h.Verdicts.end(), v) == h.Verdicts.end())
          h.Verdicts.push_back(v);
    }
  }
  // The default depends on the command and is settled before the checks below, which compare
  // h.Format and do not ask whether --format was typed.
  h.Format = FormatOf(g, *command == Report ? TFormat::Html : TFormat::Table);
  h.Readings = g.Has("--readings");
  h.Pending = g.Has("--pending");
  h.Db = g.Value("--db");
  const std::string html(name::Html), output(name::Output);
  // Report needs one of the two, which Missing has seen to, and this refuses both. History has
  // neither row, so the test does not concern it.
  if (g.Has(html) && g.Has(output))
    return TExit{
        UsageError(*command, html + " FILE is --format html " + output + " FILE: give one", err)};
  // --html alone passes, since report's default format is HTML. It is "--html FILE --format json"
  // that contradicts itself.
  if (g.Has(html) && h.Format != TFormat::Html)
    return TExit{UsageError(*command, html + " writes HTML; name the file with " + output, err)};
  // Remembers which of the two named the file, so that a later message about the file can name the
  // option the user typed. For history it is --output, and Output stays empty.
  h.OutputOption = g.Has(html) ? name::Html : name::Output;
  h.Output = g.Value(h.OutputOption);
  // The default format counts too: --readings without --format means the table and is refused, so
  // the user has to ask for CSV in so many words.
  if (h.Readings && h.Format != TFormat::Csv)
    return TExit{UsageError(*command, "--readings goes with --format csv", err)};
  // The other way round from --readings: here the default fits, so --local needs no --format
  // beside it. The same goes for --wide.
  if (h.Local && h.Format != TFormat::Table)
    return TExit{UsageError(*command, "--local goes with the table (--format table)", err)};
  if (h.Wide && h.Format != TFormat::Table)
    return TExit{UsageError(*command, "--wide goes with the table (--format table)", err)};
  return h;
}

TResult<TToolOptions> ParseToolOptions(const std::vector<std::string>& args, std::ostream& out,
                                       std::ostream& err, std::string_view switchHelp) {
  // args starts right behind the program's name, as a window has no command word to skip. Qt's
  // options and plain words are accepted but not handed on in the result, so a caller that needs
  // them has to keep the list itself.
  const auto parsed = Parse(ToolWindow, args, out, err, switchHelp);
  if (const TExit* done = std::get_if<TExit>(&parsed)) return *done;
  const TGiven& g = std::get<TGiven>(parsed);
  TToolOptions t;
  if (g.Has("--simulate")) t.Simulate = g.Value("--simulate");
  if (g.Has("--port")) t.Port = g.Value("--port");
  return t;
}

TResult<TWindowOptions> ParseStationOptions(const std::vector<std::string>& args, std::ostream& out,
                                            std::ostream& err, std::string_view switchHelp) {
  const auto parsed = Parse(StationWindow, args, out, err, switchHelp);
  if (const TExit* done = std::get_if<TExit>(&parsed)) return *done;
  const TGiven& g = std::get<TGiven>(parsed);
  TWindowOptions w;
  w.Simulate = g.All("--simulate");
  // Empty stands for not given, so the caller can fall back to another folder; a typed empty value
  // does not pass Parse.
  w.Watch = g.Value("--watch").value_or("");
  w.Start = g.Has("--start");
  w.Fullscreen = g.Has("--fullscreen");
  w.Match = g.All("--match");
  w.Bundle = g.Value("--bundle");
  w.Trust = g.Value("--trust");
  w.Group = g.Value("--group");
  // The same rule as for the station command's group, checked before the window opens so that the
  // mistake is told on the command line.
  if (const auto why = w.Group ? IdentityValueProblem(*w.Group) : std::nullopt)
    return TExit{UsageError(StationWindow, "--group " + *why, err)};
  return w;
}

namespace {

// What follows a command's words: one for "audit", two for "bundle make".
std::vector<std::string> AfterWords(TCommands command, const std::vector<std::string>& args) {
  // The name's blanks tell how many words it has: none in "ports" gives 1, one in "bundle make"
  // gives 2. The min keeps the start within a list that is shorter than the name, which then
  // yields no arguments at all.
  const std::string_view name = CommandOf(command).Name;
  const auto words =
      std::min<std::size_t>(1 + std::count(name.begin(), name.end(), ' '), args.size());
  return {args.begin() + static_cast<std::ptrdiff_t>(words), args.end()};
}

// The one bundle file a command takes as its plain argument.
std::optional<std::string> OneBundleFile(const TGiven& g, std::ostream& err, TExit& exit) {
  // Parse accepts any number of plain words for these commands, so the count is checked here. exit
  // is written just on failure, and the caller returns it when it gets nothing; none and several
  // are told apart in the message.
  if (g.Plain.size() == 1) return g.Plain[0];
  exit.Status = UsageError(
      g.Command, g.Plain.empty() ? "no bundle file given" : "one bundle file at a time", err);
  return std::nullopt;
}

// "bundle publish takes one FILE, the signed bundle": the word as the usage shows it.
std::string TakesOne(TCommands command, std::string_view what) {
  // Meant for commands whose row fills Words, publish and promote; with an empty Words the
  // sentence would have a gap where the argument's name belongs.
  const TCommand& c = CommandOf(command);
  return Called(c) + " takes one " + std::string(c.Words) + ", " + std::string(what);
}

}  // namespace

TResult<TPortsCommand> ParsePortsCommand(const std::vector<std::string>& args, std::ostream& out,
                                         std::ostream& err) {
  const auto parsed = Parse(Ports, AfterWords(Ports, args), out, err);
  if (const TExit* done = std::get_if<TExit>(&parsed)) return *done;
  // Carries no data: returning it instead of a TExit is what tells the caller that the line was
  // right and the ports are to be listed.
  return TPortsCommand{};
}

TResult<TBundleMakeCommand> ParseBundleMakeCommand(const std::vector<std::string>& args,
                                                   std::ostream& out, std::ostream& err) {
  const auto parsed = Parse(BundleMake, AfterWords(BundleMake, args), out, err);
  if (const TExit* done = std::get_if<TExit>(&parsed)) return *done;
  const TGiven& g = std::get<TGiven>(parsed);
  TBundleMakeCommand m;
  // The table needs --name, --version and --out.
  m.Name = g.Value("--name").value_or("");
  // Checked when the bundle is made, so that a bad name does not first show up at a station after
  // signing.
  if (const auto why = fleet::BundleNameProblem(m.Name))
    return TExit{UsageError(BundleMake, "--name " + *why, err)};
  // Sixteen digits keep the number well inside 64 bits, so the comparison with the largest allowed
  // version below works on a true value and not on an overflowed one. A text that is no number
  // gets the same message as one too large.
  const auto version = WholeNumberOf(g.Value("--version").value_or(""), 16);
  if (!version || *version > fleet::MaxBundleVersion)
    return TExit{UsageError(
        BundleMake,
        "--version takes a whole number from 1 to " + std::to_string(fleet::MaxBundleVersion),
        err)};
  m.Version = *version;
  // The table's choices are the jobs' names and the supplies in the order of PowerIndex.
  m.Job = ParseJob(g.Value("--job").value_or("test")).value_or(TJob::Test);
  // An index into the row's choices, 0 for "3.3" and also without the option, 1 for "5".
  m.PowerIndex = ChoiceIndex(BundleMake, "--power", g.Value("--power"));
  m.NoDowngrade = g.Has("--no-downgrade");
  m.RequireRecord = g.Has("--require-record");
  m.Limits = g.Value("--limits");
  m.Image = g.Value("--image");
  m.Sha256 = g.Value("--sha256");
  // The pairing and the form of the digits are settled here; whether the file has that SHA-256 is
  // for the code that reads it.
  if (const auto why = CheckImageOptions(m.Image, m.Sha256))
    return TExit{UsageError(BundleMake, *why, err)};
  m.Out = g.Value("--out").value_or("");
  return m;
}

TResult<TBundleShowCommand> ParseBundleShowCommand(const std::vector<std::string>& args,
                                                   std::ostream& out, std::ostream& err) {
  const auto parsed = Parse(BundleShow, AfterWords(BundleShow, args), out, err);
  if (const TExit* done = std::get_if<TExit>(&parsed)) return *done;
  // Filled by OneBundleFile when it returns nothing, and returned unchanged, so the usage is
  // printed once.
  TExit exit;
  const auto bundle = OneBundleFile(std::get<TGiven>(parsed), err, exit);
  if (!bundle) return exit;
  return TBundleShowCommand{*bundle};
}

TResult<TBundleKeygenCommand> ParseBundleKeygenCommand(const std::vector<std::string>& args,
                                                       std::ostream& out, std::ostream& err) {
  const auto parsed = Parse(BundleKeygen, AfterWords(BundleKeygen, args), out, err);
  if (const TExit* done = std::get_if<TExit>(&parsed)) return *done;
  const TGiven& g = std::get<TGiven>(parsed);
  // The table needs both.
  return TBundleKeygenCommand{g.Value("--public").value_or(""), g.Value("--secret").value_or("")};
}

TResult<TBundleSignCommand> ParseBundleSignCommand(const std::vector<std::string>& args,
                                                   std::ostream& out, std::ostream& err) {
  const auto parsed = Parse(BundleSign, AfterWords(BundleSign, args), out, err);
  if (const TExit* done = std::get_if<TExit>(&parsed)) return *done;
  const TGiven& g = std::get<TGiven>(parsed);
  TExit exit;
  const auto bundle = OneBundleFile(g, err, exit);
  if (!bundle) return exit;
  // Without --out the result goes to the bundle's own name, so signing replaces the unsigned file.
  // The value_or for --key is a formality: the table needs the option, and Parse has refused a
  // line without it.
  return TBundleSignCommand{*bundle, g.Value("--key").value_or(""),
                            g.Value("--out").value_or(*bundle)};
}

TResult<TBundleVerifyCommand> ParseBundleVerifyCommand(const std::vector<std::string>& args,
                                                       std::ostream& out, std::ostream& err) {
  const auto parsed = Parse(BundleVerify, AfterWords(BundleVerify, args), out, err);
  if (const TExit* done = std::get_if<TExit>(&parsed)) return *done;
  const TGiven& g = std::get<TGiven>(parsed);
  TExit exit;
  const auto bundle = OneBundleFile(g, err, exit);
  if (!bundle) return exit;
  // The bundle comes first, the trust file second, by position. Both are texts, so the compiler
  // would not notice a swap.
  return TBundleVerifyCommand{*bundle, g.Value("--trust").value_or("")};
}

TResult<TBundlePublishCommand> ParseBundlePublishCommand(const std::vector<std::string>& args,
                                                         std::ostream& out, std::ostream& err) {
  const auto parsed = Parse(BundlePublish, AfterWords(BundlePublish, args), out, err);
  if (const TExit* done = std::get_if<TExit>(&parsed)) return *done;
  const TGiven& g = std::get<TGiven>(parsed);
  // None and several get the same message, which names the one argument expected. Without this
  // check g.Plain[0] below could read from an empty list.
  if (g.Plain.size() != 1)
    return TExit{UsageError(BundlePublish, TakesOne(BundlePublish, "the signed bundle"), err)};
  // An empty canary means the whole group. That is unambiguous because Parse refuses --canary '',
  // so a script with an unset variable gets an error rather than a release to everyone.
  return TBundlePublishCommand{g.Plain[0], g.Value("--group").value_or(""),
                               g.Value("--canary").value_or(""), g.Value("--db")};
}

TResult<TBundlePromoteCommand> ParseBundlePromoteCommand(const std::vector<std::string>& args,
                                                         std::ostream& out, std::ostream& err) {
  const auto parsed = Parse(BundlePromote, AfterWords(BundlePromote, args), out, err);
  if (const TExit* done = std::get_if<TExit>(&parsed)) return *done;
  const TGiven& g = std::get<TGiven>(parsed);
  // A missing word, several words and a word that is no whole number from 1 all end as nullopt and
  // share one message. Whether such a version was published is for the store to say.
  const auto version = g.Plain.size() == 1 ? WholeNumberOf(g.Plain[0], 16) : std::nullopt;
  if (!version)
    return TExit{
        UsageError(BundlePromote, TakesOne(BundlePromote, "a published bundle's number"), err)};
  return TBundlePromoteCommand{*version, g.Value("--group").value_or(""), g.Value("--db")};
}

TResult<TBundleStatusCommand> ParseBundleStatusCommand(const std::vector<std::string>& args,
                                                       std::ostream& out, std::ostream& err) {
  const auto parsed = Parse(BundleStatus, AfterWords(BundleStatus, args), out, err);
  if (const TExit* done = std::get_if<TExit>(&parsed)) return *done;
  // An absent --db stays nullopt, and an empty one cannot occur, as this command's row does not
  // allow it.
  return TBundleStatusCommand{std::get<TGiven>(parsed).Value("--db")};
}

TResult<TAuditCommand> ParseAuditCommand(const std::vector<std::string>& args, std::ostream& out,
                                         std::ostream& err) {
  const auto parsed = Parse(Audit, AfterWords(Audit, args), out, err);
  if (const TExit* done = std::get_if<TExit>(&parsed)) return *done;
  const TGiven& g = std::get<TGiven>(parsed);
  // back() names the last word: "audit foo" complains about foo, and "audit verify foo" about foo
  // too, not about the right word before it.
  if (g.Plain.size() > 1 || (g.Plain.size() == 1 && g.Plain[0] != "verify"))
    return TExit{UsageError(Audit, "audit takes one word, verify, not " + g.Plain.back(), err)};
  TAuditCommand a;
  // After the check above a single plain word can only be "verify", so the count is enough.
  a.Verify = g.Plain.size() == 1;
  a.Station = g.Value("--station");
  a.Group = g.Value("--group");
  if (const auto kind = g.Value("--kind")) {
    a.Kind = results::AuditKindNamed(*kind);
    // The row has no Choices, so Parse lets any kind through, and this is where an unknown one
    // stops. The list in the message comes from the same place as the names.
    if (!a.Kind)
      return TExit{UsageError(
          Audit, "--kind takes one of " + results::AuditKindWords() + ", not " + *kind, err)};
  }
  // Reads the two dates as ParseHistoryCommand does: --until with a bare day covers that whole
  // day, and the typed text is kept beside the milliseconds.
  for (const auto& [name, date, endOfDay] :
       {std::tuple{"--since", &a.Since, false}, std::tuple{"--until", &a.Until, true}}) {
    const auto text = g.Value(name);
    if (!text) continue;
    const auto ms = ParseDate(*text, endOfDay);
    if (!ms)
      return TExit{UsageError(
          Audit, std::string(name) + " takes YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ, not " + *text,
          err)};
    *date = TGivenDate{*text, *ms};
  }
  if (const auto limit = g.Value("--limit")) {
    // Nine digits allow up to 999999999 rows, so no second comparison is needed as in CountOf.
    a.Limit = WholeNumberOf(*limit, 9);
    if (!a.Limit)
      return TExit{UsageError(Audit, "--limit takes a number of rows from 1, not " + *limit, err)};
  }
  a.Format = FormatOf(g);
  a.Db = g.Value("--db");
  // Each row's hash covers the row before it, so the chain can be checked as a whole but not
  // through a filter that leaves rows out. Refusing the filters keeps a verify of a selection from
  // passing for one of the whole audit. The test needs all fields filled, so it stays last.
  if (a.Verify && (a.Station || a.Group || a.Kind || a.Since || a.Until || a.Limit ||
                   a.Format == TFormat::Json))
    return TExit{UsageError(Audit, "audit verify walks the whole chain and takes only --db", err)};
  return a;
}

TResult<TFleetCommand> ParseFleetCommand(const std::vector<std::string>& args, std::ostream& out,
                                         std::ostream& err) {
  const auto parsed = Parse(Fleet, AfterWords(Fleet, args), out, err);
  if (const TExit* done = std::get_if<TExit>(&parsed)) return *done;
  const TGiven& g = std::get<TGiven>(parsed);
  // FormatOf gives the table when --format is absent. The three values go in by position, in the
  // order of TFleetCommand's fields.
  return TFleetCommand{FormatOf(g), g.Value("--db"), g.Has("--prune")};
}

}  // namespace kiv::options
