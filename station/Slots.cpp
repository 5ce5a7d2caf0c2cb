#include "Slots.h"

#include <algorithm>

#include "Format.h"
#include "IniFile.h"
#include "PortWatcher.h"

namespace kiv::station {

std::string FitForTile(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size() && out.size() < MaxSlotText;) {
    const std::size_t n = Utf8Length(text, i);
    const auto c = static_cast<unsigned char>(text[i]);
    if (n == 0) {  // not UTF-8: left out rather than guessed
      ++i;
      continue;
    }
    const bool control = c < 0x20 || c == 0x7F ||
                         (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0);
    if (!control) {
      if (out.size() + n > MaxSlotText) break;
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::vector<TSlotRule> ParseSlotRules(std::string_view text, char separator,
                                      std::vector<std::string>* problems) {
  std::vector<TSlotRule> rules;
  const auto say = [&](std::string why) {
    if (problems) problems->push_back(std::move(why));
  };
  while (!text.empty()) {
    const std::size_t end = std::min(text.find(separator), text.size());
    const std::string_view entry = Trim(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
    if (entry.empty() || entry.front() == '#') continue;
    const std::size_t eq = entry.find('=');
    const std::string name = FitForTile(Trim(entry.substr(0, std::min(eq, entry.size()))));
    const std::string pattern =
        eq == std::string_view::npos ? "" : FitForTile(Trim(entry.substr(eq + 1)));
    if (name.empty() || pattern.empty()) {
      say("slot entry without NAME = PATTERN: " + FitForTile(entry));
      continue;
    }
    if (std::any_of(rules.begin(), rules.end(),
                    [&](const TSlotRule& r) { return r.Name == name; })) {
      say("slot " + name + " named twice");
      continue;
    }
    if (rules.size() == MaxSlots) {
      say("more than " + std::to_string(MaxSlots) + " slots");
      break;
    }
    rules.push_back({name, pattern});
  }
  return rules;
}

std::string SlotRulesText(const std::vector<TSlotRule>& rules) {
  // ';' parts the entries: in a name it becomes ',', in a pattern '?', which still matches it.
  const auto without = [](std::string s, char instead) {
    std::replace(s.begin(), s.end(), ';', instead);
    return s;
  };
  std::string text;
  for (const TSlotRule& r : rules)
    text += (text.empty() ? "" : ";") + without(r.Name, ',') + " = " + without(r.Pattern, '?');
  return text;
}

TSlots::TSlots(std::vector<TSlotRule> rules) : Rules(std::move(rules)) {
  if (Rules.size() > MaxSlots) Rules.resize(MaxSlots);
}

std::size_t TSlots::SlotOf(const std::string& place) {
  for (std::size_t i = 0; i < Rules.size(); ++i)
    if (MatchPattern(Rules[i].Pattern, place)) return i;
  // A learned place whose name had to be cleaned for its rule is still found by its own name.
  if (const auto at = Learned.find(place); at != Learned.end()) return at->second;
  if (Rules.size() == MaxSlots) return Rules.size() - 1;
  // The next free "Slot N": a rule may already have taken the name.
  std::size_t n = Rules.size() + 1;
  const auto taken = [&](const std::string& name) {
    return std::any_of(Rules.begin(), Rules.end(),
                       [&](const TSlotRule& r) { return r.Name == name; });
  };
  while (taken("Slot " + std::to_string(n)))
    ++n;
  Rules.push_back({"Slot " + std::to_string(n), FitForTile(place)});
  Learned[place] = Rules.size() - 1;
  return Rules.size() - 1;
}

}  // namespace kiv::station
