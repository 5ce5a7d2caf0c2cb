/*
 * Turns switch texts into changes of a TConfig. A list is cut at its commas and applied from left
 * to right; an item with an '@' becomes a link fault, any other is looked up by name in the table
 * of settings. The first bad item ends the list with an error text that quotes it, and the items
 * before it stay applied. A refused item itself leaves the configuration as it was, because values
 * are checked before they are stored.
 */
#include "Switches.h"

#include <cstdlib>
#include <iomanip>
#include <sstream>
#include <vector>

namespace kiv::sim {

namespace {

bool ParseNumber(const std::string& s, long& out, int base = 0) {
  // strtol converts nothing from an empty text and leaves end at the terminator, so the test below
  // would take it for a valid 0.
  if (s.empty()) return false;
  char* end = nullptr;
  // Base 0 goes by the prefix: 0x4580 and 17792 are the same number, and a leading 0 means octal.
  out = std::strtol(s.c_str(), &end, base);
  // The whole text must be used up: "12x" stops at the x and is refused.
  return end && *end == '\0';
}

// A whole number from min to max, decimal or with 0x in hex.
bool InRange(const std::string& s, long min, long max, long& out) {
  // Numbers too large for a long come back from strtol as its limits, so the range test refuses
  // them too.
  return ParseNumber(s, out) && out >= min && out <= max;
}

constexpr const char* Lines[] = {"MISO", "SCK", "RESET", "OSC", "MOSI", "UPDI"};

bool KnownLine(const std::string& l) {
  for (const char* line : Lines)
    if (l == line) return true;
  return false;
}

// Keeps empty parts, so the caller can count fields: "MISO::250" gives three, the middle one empty
// and later refused as a number. A text without a colon comes back as one part.
std::vector<std::string> SplitColons(const std::string& value) {
  std::vector<std::string> parts;
  for (std::size_t p = 0;;) {
    const auto colon = value.find(':', p);
    parts.push_back(value.substr(p, colon == std::string::npos ? colon : colon - p));
    if (colon == std::string::npos) return parts;
    p = colon + 1;
  }
}

// A setting: NAME=VALUE. Apply returns false when the value does not fit.
struct TSetting {
  const char* Name;
  const char* Value;  // for the help
  const char* Meaning;
  // A plain function pointer, so the lambdas in the table cannot capture anything; all they need
  // comes in as arguments.
  bool (*Apply)(TConfig&, const std::string&);
};

const TSetting Settings[] = {
    {"supply", "3.3|5", "the programmer's supply switch, in volts",
     [](TConfig& c, const std::string& v) {
       if (v != "3.3" && v != "5") return false;
       c.Supply5V = v == "5";
       return true;
     }},
    {"vcc", "CV", "the target supply on pin 2, in centivolts",
     [](TConfig& c, const std::string& v) {
       long n = 0;
       if (!InRange(v, 0, 65535, n)) return false;
       c.Vcc = static_cast<std::uint16_t>(n);
       return true;
     }},
    {"hv", "CV", "the high voltage of the UPDI line, in centivolts",
     [](TConfig& c, const std::string& v) {
       long n = 0;
       if (!InRange(v, 0, 65535, n)) return false;
       c.HighVoltage = static_cast<std::uint16_t>(n);
       return true;
     }},
    {"syscode", "N", "system code in the identification (0x4580 is accepted)",
     [](TConfig& c, const std::string& v) {
       long n = 0;
       if (!InRange(v, 0, 65535, n)) return false;
       c.SysCode = static_cast<std::uint16_t>(n);
       return true;
     }},
    {"identlen", "N", "length of the identification answer (0xA0; 20 normally)",
     [](TConfig& c, const std::string& v) {
       long n = 0;
       if (!InRange(v, 0, 268, n)) return false;
       c.IdentLength = static_cast<int>(n);
       return true;
     }},
    {"version", "N", "test firmware version (23: v2.3)",
     [](TConfig& c, const std::string& v) {
       long n = 0;
       if (!InRange(v, 0, 255, n)) return false;
       c.TestVersion = static_cast<std::uint8_t>(n);
       return true;
     }},
    {"serial", "TEXT", "serial number, at most 16 characters",
     [](TConfig& c, const std::string& v) {
       // Any length is stored; the identification takes the first 16 characters and fills a
       // shorter text up with zeros.
       c.Serial = v;
       return true;
     }},
    {"fwversion", "N", "version of the image in flash at the start (46: v4.6)",
     [](TConfig& c, const std::string& v) {
       long n = 0;
       if (!InRange(v, 0, 255, n)) return false;
       c.FlashVersion = static_cast<std::uint8_t>(n);
       return true;
     }},
    {"bootlen", "N", "length of the boot loader's answer to 0xF2 (48 normally)",
     [](TConfig& c, const std::string& v) {
       long n = 0;
       if (!InRange(v, 0, 268, n)) return false;
       c.BootInfoLength = static_cast<int>(n);
       return true;
     }},
    {"low", "LINE", "LINE reads low whatever drives it",
     [](TConfig& c, const std::string& v) {
       if (!KnownLine(v)) return false;
       // One fault a line: a later low, high or value switch for the same line replaces this one.
       c.LineFaults[v] = {TLineFault::StuckLow, 0, 0};
       return true;
     }},
    {"high", "LINE", "LINE reads high whatever drives it",
     [](TConfig& c, const std::string& v) {
       if (!KnownLine(v)) return false;
       c.LineFaults[v] = {TLineFault::StuckHigh, 0, 0};
       return true;
     }},
    {"value", "LINE:PATH:CV[:low|:high]",
     "LINE reads CV on path 1, 2 or both (0); on one reading if named",
     [](TConfig& c, const std::string& v) {
       const std::vector<std::string> parts = SplitColons(v);
       long path = 0, cv = 0;
       int reading = -1;
       // -1 means both readings, 0 the low one, 1 the high one. -2 marks an unknown word and must
       // be refused below, since the measurement takes any negative number as both.
       // "MISO:1:250:high" gives path 1, 250 centivolts, reading 1.
       if (parts.size() == 4) reading = parts[3] == "low" ? 0 : parts[3] == "high" ? 1 : -2;
       // The count is tested first because the later tests index parts 0 to 2.
       if (parts.size() < 3 || parts.size() > 4 || reading == -2 || !KnownLine(parts[0]) ||
           !InRange(parts[1], 0, 2, path) || !InRange(parts[2], 0, 65535, cv))
         return false;
       c.LineFaults[parts[0]] = {TLineFault::Value, static_cast<int>(path),
                                 static_cast<std::uint16_t>(cv), reading};
       return true;
     }},
};

// A link fault: KIND[:ARG]@CMD[#N].
struct TFaultKind {
  const char* Name;
  TLinkFault::TKind Kind;
  const char* Meaning;
  // Used when the switch names no argument.
  int DefaultArg = 0;
};

const TFaultKind FaultKinds[] = {
    {"silence", TLinkFault::Silence, "no answer at all"},
    {"first", TLinkFault::WrongFirst, "the first byte is not ESC"},
    {"stop:K", TLinkFault::StopAfter, "only the first K bytes of the answer"},
    {"seq", TLinkFault::WrongSequence, "another sequence number"},
    {"sep", TLinkFault::WrongSeparator, "the sixth byte is not 0x0E"},
    {"xsum", TLinkFault::WrongChecksum, "a wrong checksum"},
    {"status:S", TLinkFault::Status, "status byte S (192 to 196 have texts of their own)"},
    {"oversize[:N]", TLinkFault::Oversize, "announces and sends N > 268 data bytes (300)", 300},
    {"late:MS", TLinkFault::Late, "the first byte MS milliseconds late"},
    {"unplug", TLinkFault::Unplug, "the programmer is pulled off the port instead of answering"},
};

// The kind's name without its argument in the help.
std::string KindName(const TFaultKind& k) {
  const std::string name = k.Name;
  // "stop:K" becomes "stop" and "oversize[:N]" becomes "oversize"; a name with neither mark, such
  // as "seq", is kept whole.
  return name.substr(0, name.find_first_of(":["));
}

// Takes the text apart around the '@' at position at and appends the fault only when every part
// has parsed. "late:250@A3#2" gives the kind late, argument 250, command 0xA3 and occurrence 2.
std::string ApplyFault(TConfig& c, const std::string& text, std::size_t at) {
  const auto bad = [&] { return "unknown simulation switch: " + text; };
  TLinkFault f;
  std::string kind = text.substr(0, at), target = text.substr(at + 1);
  long v = 0;
  // Kept apart from v so that an argument of 0 differs from none: "oversize:0" stores 0,
  // "oversize" stores 300.
  std::optional<int> arg;
  if (auto colon = kind.find(':'); colon != std::string::npos) {
    if (!ParseNumber(kind.substr(colon + 1), v)) return bad();
    arg = static_cast<int>(v);
    kind.resize(colon);
  }
  const TFaultKind* known = nullptr;
  for (const TFaultKind& k : FaultKinds)
    if (KindName(k) == kind) known = &k;
  if (!known) return bad();
  f.Kind = known->Kind;
  f.Arg = arg.value_or(known->DefaultArg);
  // The occurrence has to be cut off before the command is parsed, since a number with anything
  // behind it is refused. Without a '#', Occurrence keeps its default.
  if (auto hash = target.find('#'); hash != std::string::npos) {
    if (!ParseNumber(target.substr(hash + 1), v) || v < 0) return bad();
    f.Occurrence = static_cast<int>(v);
    target.resize(hash);
  }
  // The command is read as hex even without a prefix, unlike the argument and the occurrence:
  // "@10" is command 16, "#10" is occurrence ten.
  if (!ParseNumber(target, v, 16) || v < 0 || v > 255) return bad();
  f.Command = static_cast<std::uint8_t>(v);
  // Faults add up, even for the same command, where a repeated setting overwrites the earlier
  // value.
  c.LinkFaults.push_back(f);
  return {};
}

}  // namespace

std::string ApplySwitch(TConfig& c, const std::string& text) {
  // Tested before the '=', so a setting's value cannot contain an '@': "serial=A@B" is read as a
  // fault of unknown kind and refused.
  if (const auto at = text.find('@'); at != std::string::npos) return ApplyFault(c, text, at);
  const auto eq = text.find('=');
  if (eq != std::string::npos) {
    // Split at the first '=', so the value may hold more of them: "serial=A=B" sets "A=B".
    const std::string key = text.substr(0, eq), value = text.substr(eq + 1);
    for (const TSetting& s : Settings)
      if (key == s.Name)
        return s.Apply(c, value) ? std::string() : "unknown simulation switch: " + text;
  }
  return "unknown simulation switch: " + text;
}

std::string ApplySwitches(TConfig& config, const std::string& list) {
  std::size_t pos = 0;
  // pos equals the size for an empty list or after a trailing comma; substr then gives an empty
  // item, which is skipped, and the loop ends.
  while (pos <= list.size()) {
    const auto comma = list.find(',', pos);
    const std::string item =
        list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    if (!item.empty())
      if (auto err = ApplySwitch(config, item); !err.empty()) return err;
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return {};
}

std::string SwitchHelp() {
  std::ostringstream out;
  out << "Settings of the programmer stand-in, NAME=VALUE:\n";
  // Name and value are joined into one string first because setw pads only the next item written.
  // The column is 32 wide; a longer entry would not be cut but would run into its meaning.
  for (const TSetting& s : Settings)
    out << "  " << std::left << std::setw(32) << std::string(s.Name) + "=" + s.Value << s.Meaning
        << "\n";
  out << "LINE is one of";
  for (const char* line : Lines)
    out << " " << line;
  out << ".\n"
         "Link faults, KIND@CMD for every request of command CMD (hex), KIND@CMD#N for its N-th "
         "only\n(for instance late:250@A3#2):\n";
  for (const TFaultKind& k : FaultKinds)
    out << "  " << std::left << std::setw(32) << k.Name << k.Meaning << "\n";
  return out.str();
}

}  // namespace kiv::sim
