#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "IniFile.h"
#include "Limits.h"

namespace kiv {

// What the windows take from the settings for their runs, section [RUN] of Kiv-Tool.ini, shared by
// the workbench and the station window and written by hand:
//
//   [RUN]
//   Limits=/etc/kiv/line-3.ini       a limits file in place of the built-in table
//   Image=/srv/kiv/fw-4.8.bin        a firmware image in place of the carried one
//   ImageSha256=9f86d08...           the SHA-256 the image must have
//   NoDowngrade=1                    leave a programmer with newer firmware as it is
//
// The files are read and checked whole when the settings are read, so a file that cannot be used
// is known before any programmer is touched.
struct TRunSettings {
  static constexpr const char* Section = "RUN";

  TLimitTable Limits = BuiltInLimits();
  std::optional<std::vector<std::uint8_t>> Image;  // nullopt: the carried image
  bool NoDowngrade = false;
  // Why no run may start ("FILE:LINE: what is wrong"); empty when the files are fine. A window
  // shows it and refuses to run rather than judge or write by something nobody chose.
  std::string Problem;

  static TRunSettings Read(const TIniFile& ini);
};

}  // namespace kiv
