#include "IniFile.h"

#include <charconv>

#include "FileSystem.h"

namespace kiv {

namespace {

constexpr std::string_view Utf8Bom = "\xEF\xBB\xBF";

// Folds ASCII letters only and ignores the locale, so the bytes of other UTF-8 characters must
// match exactly.
char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// "[name]" gives name; a header without its closing bracket names the rest of the line.
std::optional<std::string_view> SectionOf(std::string_view line) {
  line = Trim(line);
  if (line.empty() || line.front() != '[') return std::nullopt;
  line.remove_prefix(1);
  if (const auto close = line.find(']'); close != std::string_view::npos)
    line = line.substr(0, close);
  return Trim(line);
}

// Both views point into the line given to EntryOf, so an entry must not be used after that line
// changes.
struct TEntry {
  std::string_view Key;
  std::string_view Value;
};

std::optional<TEntry> EntryOf(std::string_view line) {
  const std::string_view t = Trim(line);
  // Comments start with a semicolon only. A line such as "#a=1" is an entry whose key is "#a".
  if (t.empty() || t.front() == ';' || t.front() == '[') return std::nullopt;
  const auto eq = t.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string_view key = Trim(t.substr(0, eq));
  if (key.empty()) return std::nullopt;
  return TEntry{key, Trim(t.substr(eq + 1))};
}

// Strips one matching pair of quotes. A lone quote character stays, as the size test keeps it from
// counting as both ends.
std::string_view Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

std::string EntryLine(std::string_view key, std::string_view value) {
  std::string line(key);
  line += '=';
  line += value;
  return line;
}

}  // namespace

std::optional<int> ParseInteger(std::string_view text) {
  text = Trim(text);
  // std::from_chars accepts a minus sign but no plus.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number that fits an int: "12px" and "99999999999" both give nothing.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

TIniFile::TIniFile(std::string fileName) : Name(std::move(fileName)), Eol(files::DefaultEol) {
  std::string whole;
  // A foreign file leaves the text empty, so lookups give defaults; the flag makes UpdateFile
  // refuse to replace it. A missing file also reads as empty but may be created.
  Foreign = files::Read(Name, whole) == files::TFound::Foreign;
  std::string_view text = whole;
  if (text.substr(0, Utf8Bom.size()) == Utf8Bom) {
    Bom = true;
    text.remove_prefix(Utf8Bom.size());
  }
  if (text.find("\r\n") != std::string_view::npos) Eol = "\r\n";
  // Each line's own ending is kept, even in a file that mixes them. "a\r\nb" gives the lines "a"
  // and "b" with the ends "\r\n" and "". A final line break adds no empty line, because the text
  // is used up by then.
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    std::string_view end = nl == std::string_view::npos ? "" : "\n";
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
      end = nl == std::string_view::npos ? "\r" : "\r\n";
    }
    Lines.emplace_back(line);
    Ends.emplace_back(end);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// The first section of that name wins; a later one with the same name is not searched. The range
// runs from its header line up to, but not including, the next header or the end of the file.
std::optional<TIniFile::TSectionRange> TIniFile::FindSection(std::string_view section) const {
  for (std::size_t i = 0; i < Lines.size(); ++i) {
    const auto name = SectionOf(Lines[i]);
    if (!name || !SameText(*name, section)) continue;
    std::size_t end = i + 1;
    while (end < Lines.size() && !SectionOf(Lines[end]))
      ++end;
    return TSectionRange{i, end};
  }
  return std::nullopt;
}

std::optional<std::size_t> TIniFile::FindKey(const TSectionRange& range,
                                             std::string_view key) const {
  for (std::size_t i = range.Header + 1; i < range.End; ++i) {
    const auto entry = EntryOf(Lines[i]);
    if (entry && SameText(entry->Key, key)) return i;
  }
  return std::nullopt;
}

std::optional<std::string> TIniFile::Find(std::string_view section, std::string_view key) const {
  const auto range = FindSection(section);
  if (!range) return std::nullopt;
  const auto line = FindKey(*range, key);
  if (!line) return std::nullopt;
  // FindKey returns only lines that EntryOf could split, so the dereference holds.
  return std::string(Unquote(EntryOf(Lines[*line])->Value));
}

bool TIniFile::ValueExists(std::string_view section, std::string_view key) const {
  return Find(section, key).has_value();
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 std::string_view def) const {
  auto value = Find(section, key);
  // A key with nothing after its = counts as present and gives an empty string, not def.
  return value ? std::move(*value) : std::string(def);
}

int TIniFile::ReadInteger(std::string_view section, std::string_view key, int def) const {
  const auto value = Find(section, key);
  if (!value) return def;
  return ParseInteger(*value).value_or(def);
}

void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  const auto range = FindSection(section);
  if (!range) {
    // A blank line sets the new section apart, unless the file is empty or already ends with one.
    if (!Lines.empty() && !Trim(Lines.back()).empty()) InsertLine(Lines.size(), {});
    std::string header(1, '[');  // appended piece by piece: GCC 12 warns wrongly on "[" + s
    header += section;
    header += ']';
    InsertLine(Lines.size(), std::move(header));
    InsertLine(Lines.size(), EntryLine(key, value));
    return;
  }
  if (const auto line = FindKey(*range, key)) {
    // The key keeps the file's spelling, while spaces around the = and quotes around the old value
    // go. The line's entry in Ends is not touched.
    const std::string stored(EntryOf(Lines[*line])->Key);
    Lines[*line] = EntryLine(stored, value);
    return;
  }
  // After the section's last non-blank line, so the blank line before the next section stays.
  std::size_t at = range->End;
  while (at > range->Header + 1 && Trim(Lines[at - 1]).empty())
    --at;
  InsertLine(at, EntryLine(key, value));
}

// Lines we add end the way the file's lines do; a last line that had no end gets one first.
void TIniFile::InsertLine(std::size_t at, std::string line) {
  if (at == Lines.size() && !Ends.empty() && (Ends.back().empty() || Ends.back() == "\r"))
    Ends.back() = Eol;
  Lines.insert(Lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
  // Both lists must grow at the same index, or Text would give lines the wrong endings.
  Ends.insert(Ends.begin() + static_cast<std::ptrdiff_t>(at), Eol);
}

void TIniFile::WriteInteger(std::string_view section, std::string_view key, int value) {
  WriteString(section, key, std::to_string(value));
}

// A file that was loaded and not changed comes out byte for byte, with its BOM and a missing last
// line break as they were.
std::string TIniFile::Text() const {
  std::string text;
  if (Bom) text += Utf8Bom;
  for (std::size_t i = 0; i < Lines.size(); ++i) {
    text += Lines[i];
    text += Ends[i];
  }
  return text;
}

bool TIniFile::UpdateFile() const {
  if (Foreign || files::IsReadOnly(Name)) return false;
  // The user's configuration folder may not exist before the first save.
  if (!files::MakeFolderOf(Name)) return false;
  return !files::ReplaceWhole(Name, Text());  // the reason goes unsaid, as for the checks above
}

// Returns a view into the caller's text, so that text must outlive the result. Text of blanks
// alone gives an empty view.
std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && blank(s.back()))
    s.remove_suffix(1);
  return s;
}

}  // namespace kiv
