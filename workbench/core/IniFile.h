#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// The settings file, held whole in memory: read once when created, changed in memory, written
// back once when the program ends.
//
// It behaves like the INI files of Windows: sections and keys are found without regard to letter
// case, the first of two equal sections or keys wins, a value in matching quotes reads without
// them, and a key is written exactly as given. Every line we do not change stays as it was, so
// entries of other programs and comments survive in their order.
class TIniFile {
 public:
  // Reads the file; a missing or unreadable one gives an empty copy. fileName is UTF-8. Only a
  // regular file of reasonable size is read: anything else under that name (a FIFO, a device, a
  // symlink to one, a file of megabytes) counts as missing and is never written.
  explicit TIniFile(std::string fileName);

  const std::string& FileName() const { return Name; }

  std::optional<std::string> Find(std::string_view section, std::string_view key) const;
  bool ValueExists(std::string_view section, std::string_view key) const;
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view def) const;
  // A value that is empty or not a decimal integer within int's range reads as def.
  int ReadInteger(std::string_view section, std::string_view key, int def) const;

  // An existing entry keeps its place and the spelling of its key; a new one goes to the end of
  // its section, a new section to the end of the file.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int value);

  // The file's text as UpdateFile writes it.
  std::string Text() const;

  // Replaces the file by the copy in memory in one step (a new file in the same folder, flushed
  // to disk, then renamed over the old one), so a crash leaves either the old or the new file.
  // A file marked read-only, or anything but a regular file, is left alone. Returns whether the
  // file was written; failures are not reported otherwise, the values of this run are then lost.
  bool UpdateFile() const;

 private:
  struct TSectionRange {
    std::size_t Header;  // index of the "[...]" line
    std::size_t End;     // one past the section's last line
  };
  std::optional<TSectionRange> FindSection(std::string_view section) const;
  std::optional<std::size_t> FindKey(const TSectionRange& range, std::string_view key) const;

  std::string Name;
  void InsertLine(std::size_t at, std::string line);

  std::vector<std::string> Lines;  // without their line ends
  std::vector<std::string> Ends;   // each line's end as read, so untouched lines stay byte for byte
  std::string Eol;
  bool Bom = false;
  bool Foreign = false;  // the name held something that is not a settings file
};

// Parses a whole decimal integer (optional sign, surrounding blanks allowed).
std::optional<int> ParseInteger(std::string_view text);

// A line's text without the blanks around it (spaces, tabs, a carriage return), as the settings
// file reads its keys and values.
std::string_view Trim(std::string_view s);

}  // namespace kiv
