#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "Limits.h"

namespace kiv {

// A limits file is a small settings file (LimitsText writes one):
//
//   [limits]          name = ..., version = ...
//   [supply 3.3]      voltage, tolerance, low-max  (the "3,3 V" choice)
//   [supply 5]        voltage, tolerance, low-max  (the "5 V (USB)" choice)
//   [lines]           fixed-level, reset-margin
//   [high-voltage]    low, high
//
// Values are whole centivolts; '#' or ';' starts a comment. Every value must be given exactly
// once: a table that leaves one out could judge by a value nobody chose.

struct TLimitsError {
  std::string Text;  // "FILE:LINE: what is wrong"
};
using TLimitsResult = std::variant<TLimitTable, TLimitsError>;

// Reads a limits file's text; fileName only names the file in an error. A window that reaches
// beyond what the converter measures is refused with the rest.
TLimitsResult ParseLimits(std::string_view text, const std::string& fileName);

// Reads and parses the file at path (UTF-8); anything but a small regular file is refused.
TLimitsResult LoadLimits(const std::string& path);

}  // namespace kiv
