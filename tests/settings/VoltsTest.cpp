#include "Volts.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(FormatVolts, OneDecimalHalvesUp) {
  const std::pair<std::uint16_t, const char*> cases[] = {
      {0, "0.0"},   {4, "0.0"},   {5, "0.1"},   {330, "3.3"},   {334, "3.3"},
      {335, "3.4"}, {115, "1.2"}, {499, "5.0"}, {1331, "13.3"}, {65535, "655.4"},
  };
  for (const auto& [cv, text] : cases)
    EXPECT_EQ(FormatVolts(cv), text) << cv;
}

}  // namespace
}  // namespace kiv
