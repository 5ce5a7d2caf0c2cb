// What the panel's requests carry, read the same way on every platform.
#include <nlohmann/json.hpp>

#include "Format.h"
#include "IniFile.h"
#include "Outcome.h"
#include "PanelServer.h"
#include "RunJson.h"

namespace kiv::station {

namespace {

constexpr std::pair<TPanelControl::TAction, const char*> Actions[] = {
    {TPanelControl::Operator, "operator"},   {TPanelControl::Order, "order"},
    {TPanelControl::StartWatching, "start"}, {TPanelControl::StopWatching, "stop"},
    {TPanelControl::Retest, "retest"},
};

}  // namespace

const char* PanelActionName(TPanelControl::TAction action) {
  for (const auto& [a, name] : Actions)
    if (a == action) return name;
  return "?";
}

std::string PanelControlDone(const TPanelControl& control, const std::string& port) {
  switch (control.Action) {
    case TPanelControl::Operator:
    case TPanelControl::Order:
      return std::string(PanelActionName(control.Action)) + " set to '" +
             TerminalText(control.Value) + "'";
    case TPanelControl::StartWatching:
      return "watching again";
    case TPanelControl::StopWatching:
      return "watching stopped";
    case TPanelControl::Retest:
      return "retest of " + TerminalText(port);
  }
  return PanelActionName(control.Action);
}

std::optional<TPanelControl> ParsePanelControl(const std::string& body, std::string& why) {
  const auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    why = "the body is no JSON object";
    return std::nullopt;
  }
  const auto action = j.find("action");
  if (action == j.end() || !action->is_string()) {
    why = "no \"action\"";
    return std::nullopt;
  }
  TPanelControl c;
  bool known = false;
  for (const auto& [a, name] : Actions)
    if (*action == name) {
      c.Action = a;
      known = true;
    }
  if (!known) {
    why = "unknown action";
    return std::nullopt;
  }
  if (c.Action == TPanelControl::Operator || c.Action == TPanelControl::Order) {
    const auto value = j.find("value");
    if (value == j.end() || !value->is_string()) {
      why = "no \"value\"";
      return std::nullopt;
    }
    c.Value = std::string(Trim(value->get<std::string>()));
    if (const auto problem = IdentityValueProblem(c.Value)) {
      why = "the value " + *problem;
      return std::nullopt;
    }
  }
  if (c.Action == TPanelControl::Retest) {
    const auto slot = j.find("slot");
    if (slot == j.end() || !slot->is_number_unsigned() || slot->get<std::uint64_t>() > 10000) {
      why = "no \"slot\"";
      return std::nullopt;
    }
    c.Slot = slot->get<std::size_t>();
  }
  return c;
}

// The page as the build took it in, with the place of its texts' table.
const char* PanelPageTemplate();

const std::string& PanelPage() {
  static const std::string page = [] {
    std::string text = PanelPageTemplate();
    // Inside a script element: no "<" may close it early.
    nlohmann::ordered_json languages = nlohmann::ordered_json::array();
    for (const TLanguage l : AllLanguages)
      languages.push_back({{"code", LanguageCode(l)}, {"name", LanguageName(l)}});
    for (const auto& [place, json] : {std::pair{"__PANEL_TEXTS__", PanelTexts()},
                                      std::pair{"__PANEL_LANGUAGES__", languages}}) {
      std::string table;
      for (const char c : JsonText(json))
        table += c == '<' ? std::string("\\u003c") : std::string(1, c);
      if (const auto at = text.find(place); at != std::string::npos)
        text.replace(at, std::string_view(place).size(), table);
    }
    return text;
  }();
  return page;
}

bool IsLoopbackHost(const std::string& host) {
  std::string h = host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h == "localhost" || h == "::1" || h.rfind("127.", 0) == 0;
}

}  // namespace kiv::station
