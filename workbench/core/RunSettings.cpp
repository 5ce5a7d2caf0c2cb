#include "RunSettings.h"

#include <variant>

#include "ImageFile.h"
#include "LimitsFile.h"
#include "Sha256.h"

namespace kiv {

TRunSettings TRunSettings::Read(const TIniFile& ini) {
  TRunSettings s;
  s.NoDowngrade = ini.ReadInteger(Section, "NoDowngrade", 0) != 0;
  const std::string limits = ini.ReadString(Section, "Limits", "");
  if (!limits.empty()) {
    auto loaded = LoadLimits(limits);
    if (const auto* error = std::get_if<TLimitsError>(&loaded)) {
      s.Problem = "Limits: " + error->Text;
      return s;
    }
    s.Limits = std::get<TLimitTable>(std::move(loaded));
  }
  const std::string image = ini.ReadString(Section, "Image", "");
  const std::string sha256 = ini.ReadString(Section, "ImageSha256", "");
  if (!sha256.empty() && !IsSha256Hex(sha256)) {
    s.Problem = "ImageSha256: not the 64 hex digits of a SHA-256";
    return s;
  }
  if (!image.empty()) {
    auto loaded = LoadImageFile(image, sha256);
    if (const auto* why = std::get_if<std::string>(&loaded)) {
      s.Problem = "Image: " + *why;
      return s;
    }
    s.Image = std::get<std::vector<std::uint8_t>>(std::move(loaded));
  } else if (!sha256.empty()) {
    s.Problem = "ImageSha256 without Image";
  }
  return s;
}

}  // namespace kiv
