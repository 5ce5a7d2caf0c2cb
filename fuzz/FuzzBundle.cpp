// Arbitrary bytes as a bundle's file. Whatever they hold, reading either refuses them in words or
// gives a bundle whose every field is within its bounds, whose file written out again is exactly
// these bytes (one bundle, one text), and whose hash is that of its signed part.
#include <string>
#include <variant>

#include "Bundle.h"
#include "FuzzTargets.h"
#include "Sha256.h"

namespace kiv::fuzz {

int FuzzBundle(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto read = fleet::ReadBundle(bytes);
  if (const auto* why = std::get_if<fleet::TWhy>(&read)) {
    KIV_FUZZ_CHECK(!why->Text.empty());
    return 0;
  }
  const fleet::TBundleFile& f = std::get<fleet::TBundleFile>(read);
  KIV_FUZZ_CHECK(f.Text() == bytes);
  KIV_FUZZ_CHECK(f.Sha256 == Sha256Hex(f.Payload));
  KIV_FUZZ_CHECK(!fleet::BundleNameProblem(f.Bundle.Name));
  KIV_FUZZ_CHECK(f.Bundle.Version >= 1 && f.Bundle.Version <= fleet::MaxBundleVersion);
  KIV_FUZZ_CHECK(f.Bundle.Limits.size() <= fleet::MaxLimitsBytes);
  KIV_FUZZ_CHECK(!f.Bundle.Image || f.Bundle.Image->size() <= fleet::MaxImageBytes);
  return 0;
}

}  // namespace kiv::fuzz
