#include "IniFile.h"

#include <charconv>
#include <cstdio>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#endif

namespace kiv {

namespace {

constexpr std::string_view Utf8Bom = "\xEF\xBB\xBF";

#ifdef _WIN32
constexpr std::string_view DefaultEol = "\r\n";
#else
constexpr std::string_view DefaultEol = "\n";
#endif

std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && blank(s.back()))
    s.remove_suffix(1);
  return s;
}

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

struct TEntry {
  std::string_view Key;
  std::string_view Value;
};

std::optional<TEntry> EntryOf(std::string_view line) {
  const std::string_view t = Trim(line);
  if (t.empty() || t.front() == ';' || t.front() == '[') return std::nullopt;
  const auto eq = t.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string_view key = Trim(t.substr(0, eq));
  if (key.empty()) return std::nullopt;
  return TEntry{key, Trim(t.substr(eq + 1))};
}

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

#ifdef _WIN32
std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

std::FILE* OpenFile(const std::string& name, const wchar_t* mode) {
  return _wfopen(Wide(name).c_str(), mode);
}

bool IsReadOnly(const std::string& name) {
  const DWORD attr = GetFileAttributesW(Wide(name).c_str());
  return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_READONLY) != 0;
}

bool ReplaceFile(const std::string& name, const std::string& text) {
  const std::string temp = name + ".new";
  std::FILE* f = OpenFile(temp, L"wb");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0 &&
            _commit(_fileno(f)) == 0;
  ok = std::fclose(f) == 0 && ok;
  ok = ok && MoveFileExW(Wide(temp).c_str(), Wide(name).c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  if (!ok) DeleteFileW(Wide(temp).c_str());
  return ok;
}
#else
std::FILE* OpenFile(const std::string& name, const char* mode) {
  return std::fopen(name.c_str(), mode);
}

// The read-only mark of Windows is a file without any write permission here. Checked on the
// mode bits, not with access(), which says yes to root whatever the bits are.
bool IsReadOnly(const std::string& name) {
  struct stat st {};
  return ::stat(name.c_str(), &st) == 0 && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string FolderOf(const std::string& name) {
  const auto slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : name.substr(0, slash);
}

bool ReplaceFile(const std::string& name, const std::string& text) {
  static std::atomic<unsigned> counter{0};
  const std::string temp =
      name + ".new" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  // The new file takes over the permissions of the one it replaces.
  struct stat old {};
  if (::stat(name.c_str(), &old) == 0) ::fchmod(fd, old.st_mode & 07777);
  bool ok = WriteAll(fd, text) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), name.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // The rename itself is on disk only once the folder is.
  const int dir = ::open(FolderOf(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}
#endif

std::string ReadWhole(const std::string& name) {
#ifdef _WIN32
  std::FILE* f = OpenFile(name, L"rb");
#else
  std::FILE* f = OpenFile(name, "rb");
#endif
  if (!f) return {};
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
    text.append(buf, n);
  std::fclose(f);
  return text;
}

}  // namespace

std::optional<int> ParseInteger(std::string_view text) {
  text = Trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

TIniFile::TIniFile(std::string fileName) : Name(std::move(fileName)), Eol(DefaultEol) {
  std::string_view text;
  const std::string whole = ReadWhole(Name);
  text = whole;
  if (text.substr(0, Utf8Bom.size()) == Utf8Bom) {
    Bom = true;
    text.remove_prefix(Utf8Bom.size());
  }
  if (text.find("\r\n") != std::string_view::npos) Eol = "\r\n";
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl == std::string_view::npos) {
      // Carriage returns at the very end of the file belong to no line, and all of them go. A
      // line kept with one at its end would be written as "...\r\n", read back one shorter and
      // turn every line end of the file into "\r\n": the file would change with each save.
      while (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    } else if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    Lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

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
  return std::string(Unquote(EntryOf(Lines[*line])->Value));
}

bool TIniFile::ValueExists(std::string_view section, std::string_view key) const {
  return Find(section, key).has_value();
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 std::string_view def) const {
  auto value = Find(section, key);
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
    if (!Lines.empty() && !Trim(Lines.back()).empty()) Lines.emplace_back();
    std::string header(1, '[');  // appended piece by piece: GCC 12 warns wrongly on "[" + s
    header += section;
    header += ']';
    Lines.push_back(std::move(header));
    Lines.push_back(EntryLine(key, value));
    return;
  }
  if (const auto line = FindKey(*range, key)) {
    const std::string stored(EntryOf(Lines[*line])->Key);
    Lines[*line] = EntryLine(stored, value);
    return;
  }
  // After the section's last non-blank line, so the blank line before the next section stays.
  std::size_t at = range->End;
  while (at > range->Header + 1 && Trim(Lines[at - 1]).empty())
    --at;
  Lines.insert(Lines.begin() + static_cast<std::ptrdiff_t>(at), EntryLine(key, value));
}

void TIniFile::WriteInteger(std::string_view section, std::string_view key, int value) {
  WriteString(section, key, std::to_string(value));
}

std::string TIniFile::Text() const {
  std::string text;
  if (Bom) text += Utf8Bom;
  for (const auto& line : Lines) {
    text += line;
    text += Eol;
  }
  return text;
}

bool TIniFile::UpdateFile() const {
  if (IsReadOnly(Name)) return false;
  return ReplaceFile(Name, Text());
}

}  // namespace kiv
