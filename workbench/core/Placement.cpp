#include "Placement.h"

#include <algorithm>
#include <limits>
#include <string>

namespace kiv {

namespace {

// Window-system numbers, as the file has always held them.
constexpr int ShowNormal = 1;
constexpr int ShowMinimized = 2;
constexpr int ShowMaximized = 3;
constexpr int FlagRestoreToMaximized = 2;

std::string DesktopKey(std::string_view name, const TScreens& screens) {
  return std::string(name) + "(" + std::to_string(screens.DesktopWidth) + "x" +
         std::to_string(screens.DesktopHeight) + ")";
}

std::string Numbers(std::initializer_list<int> values) {
  std::string text;
  for (const int v : values) {
    if (!text.empty()) text += ',';
    text += std::to_string(v);
  }
  return text;
}

// The leading numbers of "%d,%d,%d,%d"; reading stops at the first field that is not a number.
std::vector<int> ParseNumbers(std::string_view text) {
  std::vector<int> values;
  for (;;) {
    const auto comma = text.find(',');
    const auto value = ParseInteger(text.substr(0, comma));
    if (!value) break;
    values.push_back(*value);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return values;
}

std::optional<std::string> FindPosition(const TIniFile& ini, std::string_view section,
                                        std::string_view name, const TScreens& screens) {
  if (auto sized = ini.Find(section, DesktopKey(name, screens))) return sized;
  return ini.Find(section, name);
}

bool OnAMonitor(TPoint p, const TScreens& screens) {
  return std::any_of(screens.Monitors.begin(), screens.Monitors.end(),
                     [p](const TRect& m) { return m.Contains(p); });
}

}  // namespace

void SavePlacement(TIniFile& ini, std::string_view section, const TWindowPlacement& placement,
                   const TScreens& screens) {
  int showCmd = ShowNormal;
  if (placement.State == TShowState::Minimized) showCmd = ShowMinimized;
  if (placement.State == TShowState::Maximized) showCmd = ShowMaximized;
  const int flags = placement.State == TShowState::Minimized && placement.RestoreToMaximized
                        ? FlagRestoreToMaximized
                        : 0;
  const TPoint mn = placement.MinPosition, mx = placement.MaxPosition;
  const TRect& r = placement.NormalRect;
  const std::string minMax = Numbers({mn.X, mn.Y, mx.X, mx.Y});
  const std::string norm = Numbers({r.Left, r.Top, r.Right, r.Bottom});

  ini.WriteInteger(section, "FormVersion", 0);
  ini.WriteInteger(section, "ShowCmd", showCmd);
  ini.WriteInteger(section, "Flags", flags);
  ini.WriteInteger(section, "PixelsPerInch", screens.PixelsPerInch);
  ini.WriteString(section, DesktopKey("MinMaxPos", screens), minMax);
  ini.WriteString(section, "MinMaxPos", minMax);
  ini.WriteString(section, DesktopKey("NormPos", screens), norm);
  ini.WriteString(section, "NormPos", norm);
}

TPlacementRestore RestorePlacement(const TIniFile& ini, std::string_view section,
                                   const TRect& current, const TScreens& screens) {
  TPlacementRestore result;
  if (ini.ReadInteger(section, "FormVersion", 0) < 0) return result;

  const auto normPos = FindPosition(ini, section, "NormPos", screens);
  const auto minMaxPos = FindPosition(ini, section, "MinMaxPos", screens);
  // The minimised position has no use here: where a minimised window goes is the window
  // system's business. It only counts as a stored placement.
  TPoint topLeft{current.Left, current.Top};
  if (normPos) {
    const auto n = ParseNumbers(*normPos);
    if (n.size() > 0) topLeft.X = n[0];
    if (n.size() > 1) topLeft.Y = n[1];
  }
  // The stored position may be any int the file holds. The far corner is reckoned wide; a window
  // that would end outside int's range lies on no monitor and keeps its place.
  const long long right = static_cast<long long>(topLeft.X) + current.Width();
  const long long bottom = static_cast<long long>(topLeft.Y) + current.Height();
  const auto fits = [](long long v) {
    return v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max();
  };
  const TRect moved =
      fits(right) && fits(bottom)
          ? TRect{topLeft.X, topLeft.Y, static_cast<int>(right), static_cast<int>(bottom)}
          : TRect{};
  // A file without a density is older than the key and counts as made on this screen.
  const bool sameDensity =
      ini.ReadInteger(section, "PixelsPerInch", screens.PixelsPerInch) == screens.PixelsPerInch;
  if ((normPos || minMaxPos) && sameDensity && moved.Left < moved.Right &&
      OnAMonitor({moved.Left, moved.Top}, screens) &&
      OnAMonitor({moved.Right - 1, moved.Bottom - 1}, screens))
    result.Position = topLeft;

  if (const auto showCmd = ini.Find(section, "ShowCmd")) {
    switch (ParseInteger(*showCmd).value_or(ShowNormal)) {
      case 2:
      case 6:
      case 7:
        result.State = TShowState::Minimized;
        break;
      case 3:
        result.State = TShowState::Maximized;
        break;
      default:
        result.State = TShowState::Normal;
    }
  }
  return result;
}

}  // namespace kiv
