// Arbitrary bytes as a limits file. Whatever they hold, the parser either gives a table whose every
// window the converter can measure, named by the hash of exactly these bytes and written out to
// a file that reads back the same, or refuses them with "FILE:LINE: why" on one printable line.
#include <string>
#include <variant>

#include "FuzzTargets.h"
#include "LimitsFile.h"
#include "Sha256.h"

namespace kiv::fuzz {

namespace {

bool Within(const TLimits& w, const TLimits& range) {
  return w.Low <= w.High && w.Low >= range.Low && w.High <= range.High;
}

void CheckTable(const TLimitTable& t, std::string_view text) {
  KIV_FUZZ_CHECK(t.Id.Sha256 == Sha256Hex(text));
  KIV_FUZZ_CHECK(!t.Id.Name.empty() && !t.Id.Version.empty());
  for (const TSupplyLimits& s : t.Supplies) {
    const int v = s.Voltage, tol = s.Tolerance, f = t.FixedLevel;
    KIV_FUZZ_CHECK(Within({v - tol, v + tol}, Measurable::Line));
    KIV_FUZZ_CHECK(Within({0, s.LowMax}, Measurable::Line));
    KIV_FUZZ_CHECK(Within({f - tol, f + tol}, Measurable::Line));
    KIV_FUZZ_CHECK(Within({v - tol - t.ResetMargin, v + tol}, Measurable::Line));
  }
  KIV_FUZZ_CHECK(Within(t.HighVoltage, Measurable::HighVoltage));

  const std::string written = LimitsText(t);
  const TLimitsResult again = ParseLimits(written, "again");
  KIV_FUZZ_CHECK(std::holds_alternative<TLimitTable>(again));
  const TLimitTable& back = std::get<TLimitTable>(again);
  KIV_FUZZ_CHECK(back.SameValues(t));
  KIV_FUZZ_CHECK(back.Id.Name == t.Id.Name && back.Id.Version == t.Id.Version);
}

}  // namespace

int FuzzLimits(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const TLimitsResult r = ParseLimits(text, "f");
  if (const auto* t = std::get_if<TLimitTable>(&r)) {
    CheckTable(*t, text);
    return 0;
  }
  const std::string& error = std::get<TLimitsError>(r).Text;
  KIV_FUZZ_CHECK(error.rfind("f:", 0) == 0);
  std::size_t digits = 2;
  while (digits < error.size() && error[digits] >= '0' && error[digits] <= '9')
    ++digits;
  KIV_FUZZ_CHECK(digits > 2 && error.compare(digits, 2, ": ") == 0);
  // The reason quotes the file's bytes only as printable text: it goes to a terminal.
  for (const char c : error)
    KIV_FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  return 0;
}

}  // namespace kiv::fuzz
