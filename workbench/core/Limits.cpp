/*
 * Supplies the table of limits used when no file is given, and turns a table into the text of a
 * limits file. BuiltInLimits fills in its values, prints them with LimitsText and takes the
 * SHA-256 of that text as the table's identity. The text holds name, version and values but not
 * the hash, so it can be made while the hash is still empty. A change to the text's wording or
 * spacing therefore changes the built-in hash too.
 */
#include "Limits.h"

#include "Sha256.h"

namespace kiv {

// Id stays out of the comparison. A new field of TLimitTable must be added here by hand; one in
// TSupplyLimits is covered by its defaulted operator.
bool TLimitTable::SameValues(const TLimitTable& other) const {
  return Supplies == other.Supplies && FixedLevel == other.FixedLevel &&
         ResetMargin == other.ResetMargin && HighVoltage.Low == other.HighVoltage.Low &&
         HighVoltage.High == other.HighVoltage.High;
}

const TLimitTable& BuiltInLimits() {
  static const TLimitTable table = [] {
    TLimitTable t;
    t.Id = {"built-in", "1", ""};
    t.Supplies = {TSupplyLimits{330, 20, 20}, TSupplyLimits{500, 50, 50}};
    t.FixedLevel = 330;
    t.ResetMargin = 20;
    t.HighVoltage = {1200, 1330};
    // The built-in table is named by the hash of its file form, so a run judged by the sample
    // file that carries the same text is recorded exactly as one judged by the table itself.
    t.Id.Sha256 = Sha256Hex(LimitsText(t));
    return t;
  }();
  return table;
}

std::string LimitsText(const TLimitTable& t) {
  const auto n = [](int v) { return std::to_string(v); };
  // A line of the file: text, and a comment from the same column on.
  const auto line = [](std::string text, const std::string& comment = "") {
    // Pads to column 18, or by one blank if the text is that long already: "voltage = 330" has 13
    // characters and gets 5 blanks.
    if (!comment.empty())
      text += std::string(text.size() < 18 ? 18 - text.size() : 1, ' ') + "# " + comment;
    return text + "\n";
  };
  std::string text;
  text += "# Limits of the KIV-PROG pin self-test: kivprog test --limits FILE, kivprog station\n";
  text +=
      "# --limits FILE, or Limits= in the settings' [RUN] section. Values are whole centivolts\n";
  text +=
      "# (330 is 3.30 V). Every value must be given; the signal lines' windows must lie within\n";
  text += "# " + n(Measurable::Line.Low) + " to " + n(Measurable::Line.High) +
          " and the high voltage's within " + n(Measurable::HighVoltage.Low) + " to " +
          n(Measurable::HighVoltage.High) + ", what the converter measures.\n";
  text += "\n[limits]\n";
  text += line("name = " + t.Id.Name);
  text += line("version = " + t.Id.Version);
  // In the order of Supplies, and spelled as the parser's Keys() has them, or the text could not
  // be read back.
  const char* const sections[] = {"[supply 3.3]", "[supply 5]"};
  const char* const choices[] = {"the supply choice \"3,3 V\"", "the supply choice \"5 V (USB)\""};
  for (std::size_t i = 0; i < t.Supplies.size(); ++i) {
    const TSupplyLimits& s = t.Supplies[i];
    text += '\n';
    text += line(sections[i], choices[i]);
    text += line("voltage = " + n(s.Voltage), "VCC expected on pin 2");
    text += line("tolerance = " + n(s.Tolerance),
                 "VCC's window, and each driven line's: its level +- this");
    text += line("low-max = " + n(s.LowMax), "a line left low reads at most this");
  }
  text += '\n';
  text += line("[lines]");
  text += line("fixed-level = " + n(t.FixedLevel),
               "the level of MISO and of UPDI's first path, whatever the supply");
  text += line("reset-margin = " + n(t.ResetMargin),
               "RESET's window reaches this much lower than the others");
  text += '\n';
  text += line("[high-voltage]", "UPDI's pumped high voltage");
  text += line("low = " + n(t.HighVoltage.Low));
  text += line("high = " + n(t.HighVoltage.High));
  return text;
}

}  // namespace kiv
