#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::station {

// A slot is a physical place on the bench: one USB port of the PC, known by its path (on Linux
// its name in /dev/serial/by-path, or the by-id name of a device that has no path; on Windows the
// port's name). A rule names the slot that a place belongs to: NAME = PATTERN, with * and ? as
// wildcards.
struct TSlotRule {
  std::string Name;
  std::string Pattern;
  bool operator==(const TSlotRule&) const = default;
};

// At most this many slots, and names and patterns of at most so many bytes: the rules come from
// a file that anyone may have written.
inline constexpr std::size_t MaxSlots = 64;
inline constexpr std::size_t MaxSlotText = 200;

// Rules from a text: one per line (a slot file) or separated by ';' (the setting). Blank entries
// and lines starting with '#' are skipped; an entry without '=' or with an empty name or pattern,
// and a name given twice, are left out and said in problems.
std::vector<TSlotRule> ParseSlotRules(std::string_view text, char separator,
                                      std::vector<std::string>* problems = nullptr);
// The rules as the setting holds them: "NAME = PATTERN;NAME = PATTERN".
std::string SlotRulesText(const std::vector<TSlotRule>& rules);

// The slots in their order: the rules first, then every place no rule takes, as it is first seen,
// named "Slot N" after its position.
class TSlots {
 public:
  explicit TSlots(std::vector<TSlotRule> rules = {});
  // The position of the slot a place belongs to; a place no rule takes gets a slot of its own.
  // Past MaxSlots, every further place shares the last slot.
  std::size_t SlotOf(const std::string& place);
  const std::vector<TSlotRule>& All() const { return Rules; }

 private:
  std::vector<TSlotRule> Rules;
  std::map<std::string, std::size_t> Learned;
};

// Text from outside made fit for a tile: control characters go, and at most MaxSlotText bytes
// stay, cut at a character's start.
std::string FitForTile(std::string_view text);

}  // namespace kiv::station
