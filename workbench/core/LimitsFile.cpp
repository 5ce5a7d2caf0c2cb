/*
 * Turns the text of a limits file into a TLimitTable, or into one error that names the file and
 * line. A single list of keys drives the work: it says which sections and keys exist, where each
 * value goes and what must be present at the end. TParser first reads line by line, storing values
 * and remembering the line of each, then checks that nothing is missing, then that the windows
 * built from the values fit the converter's range. The first error ends the parse, and the hash is
 * added last, so a table is returned only when the whole text has passed.
 */
#include "LimitsFile.h"

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "FileSystem.h"
#include "IniFile.h"
#include "Sha256.h"

namespace kiv {

namespace {

// A limits file is a few hundred bytes; anything far larger is not one.
constexpr std::size_t MaxLimitsBytes = 64 * 1024;
constexpr std::size_t MaxNameBytes = 64;
constexpr std::size_t MaxVersionBytes = 32;

// One value a table must hold: where it stands in the file and where it goes.
struct TKey {
  // Section and Name are views of string literals, so they stay valid as long as the program runs.
  // Both must be lower case, since names from the file are lowered before they are compared.
  std::string_view Section;
  std::string_view Name;
  std::function<void(TLimitTable&, std::uint16_t)> SetNumber;  // empty: a text
  std::function<void(TLimitTable&, const std::string&)> SetText;
};

// Makes the setter for one field of one supply, so the six supply keys share this code; index 0 is
// the 3.3 V choice, 1 the 5 V one.
std::function<void(TLimitTable&, std::uint16_t)> SupplyValue(int index,
                                                             std::uint16_t TSupplyLimits::*field) {
  return [index, field](TLimitTable& t, std::uint16_t v) { t.Supplies[index].*field = v; };
}

// Each row fills exactly one of the two setters. A value added to the table needs a row here and a
// line in LimitsText, or the sample text would be refused as incomplete.
const std::vector<TKey>& Keys() {
  static const std::vector<TKey> keys = {
      {"limits", "name", {}, [](TLimitTable& t, const std::string& v) { t.Id.Name = v; }},
      {"limits", "version", {}, [](TLimitTable& t, const std::string& v) { t.Id.Version = v; }},
      {"supply 3.3", "voltage", SupplyValue(0, &TSupplyLimits::Voltage), {}},
      {"supply 3.3", "tolerance", SupplyValue(0, &TSupplyLimits::Tolerance), {}},
      {"supply 3.3", "low-max", SupplyValue(0, &TSupplyLimits::LowMax), {}},
      {"supply 5", "voltage", SupplyValue(1, &TSupplyLimits::Voltage), {}},
      {"supply 5", "tolerance", SupplyValue(1, &TSupplyLimits::Tolerance), {}},
      {"supply 5", "low-max", SupplyValue(1, &TSupplyLimits::LowMax), {}},
      {"lines", "fixed-level", [](TLimitTable& t, std::uint16_t v) { t.FixedLevel = v; }, {}},
      {"lines", "reset-margin", [](TLimitTable& t, std::uint16_t v) { t.ResetMargin = v; }, {}},
      {"high-voltage", "low", [](TLimitTable& t, std::uint16_t v) { t.HighVoltage.Low = v; }, {}},
      {"high-voltage", "high", [](TLimitTable& t, std::uint16_t v) { t.HighVoltage.High = v; }, {}},
  };
  return keys;
}

// Changes ASCII letters only, whatever the locale; other bytes, such as those of UTF-8, pass
// through unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string Volts(int centivolts) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f V", centivolts / 100.0);
  return buf;
}

// What a person reads of a text from the file: printable ASCII as it is, other bytes in hex.
std::string Shown(std::string_view s) {
  std::string out;
  for (const char c : s) {
    // A plain char may be signed: byte 0xE9 would be negative and, widened to int, print as more
    // than two hex digits.
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) {
      out += c;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      out += buf;
    }
  }
  return out;
}

// Good for one Run, since the table and the two maps fill up as it reads. It keeps a view of the
// text, not a copy, so the caller's text must outlive the parser.
class TParser {
 public:
  TParser(std::string_view text, const std::string& fileName) : Text(text), File(fileName) {}

  TLimitsResult Run() {
    if (Text.size() > MaxLimitsBytes)
      return Fail(
          1, "larger than " + std::to_string(MaxLimitsBytes / 1024) + " KiB: not a limits file");
    std::string_view rest = Text;
    if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
    int number = 0;
    while (!rest.empty() || number == 0) {
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      ++number;
      if (auto error = Line(line, number)) return Fail(number, *error);
      if (rest.empty()) break;
    }
    Lines = number;
    // Must come before Measurable, which looks up the lines of keys with Given.at; that throws for
    // a key that was not given.
    if (auto error = Complete()) return *error;
    if (auto error = Measurable()) return *error;
    // Hashes the text as it came, with its byte order mark, comments and line ends, so the hash
    // matches the file's own bytes.
    Table.Id.Sha256 = Sha256Hex(Text);
    return Table;
  }

 private:
  TLimitsError Fail(int line, const std::string& what) const {
    return {File + ":" + std::to_string(line) + ": " + what};
  }

  // Takes in one line and returns what is wrong with it, or nullopt if it was accepted; Run adds
  // the file name and line number.
  std::optional<std::string> Line(std::string_view line, int number) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Runs before the comment is cut off, so a control character inside a comment is refused too.
    // Bytes from 0x80 up pass, which lets a name hold UTF-8.
    for (const char c : line)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F)
        return "a control character; a limits file is plain text";
    // The cut is made at the first mark anywhere in the line, so a value cannot contain '#' or
    // ';'.
    line = Trim(line.substr(0, line.find_first_of("#;")));
    if (line.empty()) return std::nullopt;
    if (line.front() == '[') {
      if (line.back() != ']') return "a section header without its closing ]";
      // A lone "[" has already failed the test for the closing bracket, so the line has at least
      // two characters here and size() - 2 cannot wrap around.
      const std::string name = Lower(Trim(line.substr(1, line.size() - 2)));
      bool known = false;
      for (const TKey& k : Keys())
        known = known || k.Section == name;
      if (!known)
        return "unknown section [" + Shown(name) +
               "]; a limits file has [limits], [supply 3.3], [supply 5], [lines] and "
               "[high-voltage]";
      if (Sections.count(name))
        return "section [" + name + "] given twice (first on line " +
               std::to_string(Sections[name]) + ")";
      Sections[name] = number;
      Section = name;
      return std::nullopt;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return "expected KEY = VALUE, not '" + Shown(line) + "'";
    const std::string key = Lower(Trim(line.substr(0, eq)));
    const std::string_view value = Trim(line.substr(eq + 1));
    if (Section.empty()) return "'" + Shown(key) + "' stands before any section";
    const TKey* found = nullptr;
    std::string names;
    for (const TKey& k : Keys()) {
      if (k.Section != Section) continue;
      names += (names.empty() ? "" : ", ") + std::string(k.Name);
      if (k.Name == key) found = &k;
    }
    if (!found) return "[" + Section + "] has no key '" + Shown(key) + "'; it takes " + names;
    const std::string where = Section + "/" + key;
    if (Given.count(where))
      return key + " given twice in [" + Section + "] (first on line " +
             std::to_string(Given[where]) + ")";
    if (value.empty()) return key + " in [" + Section + "] has no value";
    if (found->SetText) {
      // Only name and version have a SetText, so whatever is not the name is the version.
      const std::size_t most = key == "name" ? MaxNameBytes : MaxVersionBytes;
      if (value.size() > most) return key + " longer than " + std::to_string(most) + " bytes";
      found->SetText(Table, std::string(value));
    } else {
      const std::optional<int> n = ParseInteger(value);
      // ParseInteger accepts a sign, so "-1" gets this far and is refused here, as is 65536; the
      // cast below then loses nothing.
      if (!n || *n < 0 || *n > 0xFFFF)
        return key + " in [" + Section +
               "] must be a whole number of centivolts from 0 to 65535, not '" + Shown(value) + "'";
      found->SetNumber(Table, static_cast<std::uint16_t>(*n));
    }
    Given[where] = number;
    return std::nullopt;
  }

  // Every value given: a table with one left out would judge by a value nobody chose.
  std::optional<TLimitsError> Complete() const {
    for (const TKey& k : Keys()) {
      const std::string section(k.Section);
      // A missing section has no line of its own and is reported at the file's last line; a
      // missing key is reported at its section's header.
      if (!Sections.count(section)) return Fail(Lines, "incomplete: no section [" + section + "]");
      if (!Given.count(section + "/" + std::string(k.Name)))
        return Fail(Sections.at(section),
                    "incomplete: [" + section + "] has no " + std::string(k.Name));
    }
    return std::nullopt;
  }

  int LineOf(std::string_view section, std::string_view key) const {
    return Given.at(std::string(section) + "/" + std::string(key));
  }

  // A window the converter cannot span could never fail (or never pass) at its far end.
  std::optional<TLimitsError> Window(const TLimits& w, const TLimits& range, int line,
                                     const std::string& what) const {
    // Only the high voltage can fail this test: the other windows are built as a level minus and
    // plus unsigned amounts, or from 0 up.
    if (w.Low > w.High)
      return Fail(line, what + " runs from " + Volts(w.Low) + " down to " + Volts(w.High));
    if (w.Low < range.Low || w.High > range.High)
      return Fail(line,
                  what + " " +
                      (w.Low == w.High ? Volts(w.Low) : Volts(w.Low) + " to " + Volts(w.High)) +
                      " reaches beyond what the converter measures (" + Volts(range.Low) + " to " +
                      Volts(range.High) + ")");
    return std::nullopt;
  }

  // Inside this class the name Measurable means this method, so the namespace needs its kiv::
  // prefix. The using line likewise hides the method Line.
  std::optional<TLimitsError> Measurable() const {
    using kiv::Measurable::Line;
    const char* const sections[] = {"supply 3.3", "supply 5"};
    for (int i = 0; i < 2; ++i) {
      const TSupplyLimits& s = Table.Supplies[static_cast<std::size_t>(i)];
      const std::string sec = sections[i];
      // As int, a lower bound can go below zero and be refused by the range check: level 30 with
      // tolerance 50 gives -20.
      const int v = s.Voltage, t = s.Tolerance;
      const int toleranceLine = LineOf(sec, "tolerance");
      const int voltageLine = LineOf(sec, "voltage");
      // The level is tested alone first, so a bad voltage is blamed on its own line. Voltage 500
      // with tolerance 170 passes here, but its window of 330 to 670 exceeds 660 and is blamed on
      // the tolerance.
      if (auto e = Window({v, v}, Line, voltageLine, "[" + sec + "] VCC's level")) return e;
      if (auto e = Window({v - t, v + t}, Line, toleranceLine, "[" + sec + "] VCC's window"))
        return e;
      if (auto e = Window({0, s.LowMax}, Line, LineOf(sec, "low-max"),
                          "[" + sec + "] the window of a line left low"))
        return e;
      const int f = Table.FixedLevel;
      if (auto e = Window({f, f}, Line, LineOf("lines", "fixed-level"), "the fixed level"))
        return e;
      // The fixed level takes each supply's tolerance in turn: with the built-in values 310 to 350
      // at 3.3 V and 280 to 380 at 5 V.
      if (auto e = Window({f - t, f + t}, Line, toleranceLine,
                          "[" + sec + "] the fixed-level lines' window"))
        return e;
      // The margin lowers only the bottom: the built-in 5 V values give 500 - 50 - 20 = 430 up to
      // 550.
      if (auto e = Window({v - t - Table.ResetMargin, v + t}, Line, LineOf("lines", "reset-margin"),
                          "[" + sec + "] RESET's window"))
        return e;
    }
    // Parsing keeps low at 0 or more, so what can go wrong is high above 1650 or low above high;
    // both are reported at the line of high.
    const TLimits hv = Table.HighVoltage;
    return Window(hv, kiv::Measurable::HighVoltage, LineOf("high-voltage", "high"),
                  "the high-voltage window");
  }

  std::string_view Text;
  std::string File;
  TLimitTable Table;
  std::string Section;
  std::map<std::string, int> Sections;  // section -> its header's line
  std::map<std::string, int> Given;     // "section/key" -> its line
  int Lines = 0;
};

}  // namespace

TLimitsResult ParseLimits(std::string_view text, const std::string& fileName) {
  return TParser(text, fileName).Run();
}

TLimitsResult LoadLimits(const std::string& path) {
  std::string text;
  switch (files::Read(path, text)) {
    case files::TFound::Missing:
      return TLimitsError{path + ": no such file, or it cannot be read"};
    case files::TFound::Foreign:
      return TLimitsError{path + ": not a limits file (not a regular file of reasonable size)"};
    case files::TFound::Regular:
      break;
  }
  return ParseLimits(text, path);
}

}  // namespace kiv
