#include <gtest/gtest.h>

#include "Artwork.h"
#include "QtApp.h"

namespace kiv::gui {
namespace {

// The window loads what the build drew; it must be every picture, at every ratio, as the artwork
// draws it now.
TEST(Artwork, EveryPictureIsDrawnBeforehandAsItsArtworkDrawsIt) {
  for (const TDrawing& drawing : Drawings) {
    for (const int ratio : BakedRatios) {
      const QImage baked = BakedPicture(drawing, ratio);
      ASSERT_FALSE(baked.isNull()) << drawing.Name << " @" << ratio;
      EXPECT_TRUE(baked == Draw(drawing, ratio)) << drawing.Name << " @" << ratio;
    }
  }
}

}  // namespace
}  // namespace kiv::gui
