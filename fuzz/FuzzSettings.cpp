// Arbitrary bytes as the workbench's settings file: read the way the window reads it, the
// window's values written, the file replaced, read again.
//
// The values written come from the input too: bytes 0 to 9 give the placement and the power
// index, the last up to 40 bytes the port name.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "FuzzTargets.h"
#include "IniFile.h"
#include "Placement.h"

namespace kiv::fuzz {

namespace {

namespace fs = std::filesystem;

// A folder of this process under the temporary folder, for the one settings file.
class TScratch {
 public:
  TScratch() {
    std::string pattern = (fs::temp_directory_path() / "kiv-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) Fail("mkdtemp", __FILE__, __LINE__);
    Dir = pattern;
  }
  ~TScratch() {
    std::error_code ec;
    fs::remove_all(Dir, ec);
  }
  TScratch(const TScratch&) = delete;
  TScratch& operator=(const TScratch&) = delete;

  fs::path Dir;
};

void WriteBytes(const std::string& name, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(name.c_str(), "wb");
  KIV_FUZZ_CHECK(f != nullptr);
  KIV_FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, f) == size);
  KIV_FUZZ_CHECK(std::fclose(f) == 0);
}

// A port name that a settings file can carry unchanged: one line, no blanks at either end, not
// wrapped in quotes (which a reader takes off).
std::string PortNameOf(const std::uint8_t* data, std::size_t size) {
  const std::size_t n = std::min<std::size_t>(size, 40);
  std::string name;
  for (std::size_t i = size - n; i < size; ++i)
    if (data[i] != '\n') name.push_back(static_cast<char>(data[i]));
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!name.empty() && blank(name.back()))
    name.pop_back();
  while (!name.empty() && blank(name.front()))
    name.erase(0, 1);
  if (!name.empty() && (name.front() == '"' || name.front() == '\'')) name.insert(0, "COM");
  return name;
}

int Signed(const std::uint8_t* data, std::size_t size, std::size_t at, int scale) {
  return at < size ? (static_cast<int>(data[at]) - 128) * scale : 0;
}

const TScreens Screens{1920, 1080, 96, {{0, 0, 1920, 1080}}};
const TRect Current{100, 100, 740, 580};

// Whatever the file holds, a restored position keeps the window on a monitor.
void CheckRestore(const TPlacementRestore& r) {
  if (!r.Position) return;
  const long long right = static_cast<long long>(r.Position->X) + Current.Width() - 1;
  const long long bottom = static_cast<long long>(r.Position->Y) + Current.Height() - 1;
  KIV_FUZZ_CHECK(r.Position->X >= 0 && r.Position->Y >= 0);
  KIV_FUZZ_CHECK(right < Screens.DesktopWidth && bottom < Screens.DesktopHeight);
}

}  // namespace

int FuzzSettings(const std::uint8_t* data, std::size_t size) {
  static TScratch scratch;
  const std::string file = (scratch.Dir / "Kiv-Tool.ini").string();
  WriteBytes(file, data, size);

  TIniFile ini(file);
  // What the window reads at start-up.
  (void)ini.ReadString("CONFIG", "AccessCode", "");
  (void)ini.ReadInteger("CONFIG", "Power", 0);
  (void)ini.ReadString("CONFIG", "ComPort", "");
  (void)ini.ValueExists("Main", "NormPos");
  CheckRestore(RestorePlacement(ini, "Main", Current, Screens));

  // What it writes when it closes.
  const std::string portName = PortNameOf(data, size);
  const int power = Signed(data, size, 0, 1);
  TWindowPlacement placement;
  placement.State = static_cast<TShowState>(size > 1 ? data[1] % 3 : 0);
  placement.NormalRect = {Signed(data, size, 2, 16), Signed(data, size, 3, 8), 0, 0};
  placement.NormalRect.Right = placement.NormalRect.Left + Current.Width();
  placement.NormalRect.Bottom = placement.NormalRect.Top + Current.Height();
  placement.MinPosition = {Signed(data, size, 4, 1), Signed(data, size, 5, 1)};
  ini.WriteString("CONFIG", "ComPort", portName);
  ini.WriteInteger("CONFIG", "Power", power);
  ini.WriteString("CONFIG", "Version", "KIV-PROG Tool v2.3.5");
  SavePlacement(ini, "Main", placement, Screens);
  KIV_FUZZ_CHECK(ini.UpdateFile());

  // The file holds exactly the copy in memory, and reads back to it.
  const TIniFile again(file);
  KIV_FUZZ_CHECK(again.Text() == ini.Text());
  KIV_FUZZ_CHECK(again.ReadString("CONFIG", "ComPort", "?") == portName);
  KIV_FUZZ_CHECK(again.ReadInteger("CONFIG", "Power", power + 1) == power);
  KIV_FUZZ_CHECK(again.ReadString("CONFIG", "Version", "") == "KIV-PROG Tool v2.3.5");
  const TPlacementRestore restored = RestorePlacement(again, "Main", Current, Screens);
  CheckRestore(restored);
  KIV_FUZZ_CHECK(restored.State == placement.State);
  const TRect& n = placement.NormalRect;
  const bool onScreen = n.Left >= 0 && n.Top >= 0 && n.Right <= Screens.DesktopWidth &&
                        n.Bottom <= Screens.DesktopHeight;
  KIV_FUZZ_CHECK(restored.Position.has_value() == onScreen);
  if (onScreen) KIV_FUZZ_CHECK(*restored.Position == (TPoint{n.Left, n.Top}));

  // The replacement left nothing behind.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(scratch.Dir)) {
    KIV_FUZZ_CHECK(e.path().filename() == "Kiv-Tool.ini");
    ++entries;
  }
  KIV_FUZZ_CHECK(entries == 1);
  return 0;
}

}  // namespace kiv::fuzz
