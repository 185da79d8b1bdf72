// The icon's pixels as the item publishes them: RGBA straight alpha in, ARGB32 big-endian out.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "gtk/tray.hpp"

namespace {

using varnek_shell::gtk::rgba_to_sni_argb;
using Bytes = std::vector<std::uint8_t>;

TEST(TrayPixels, EachPixelBecomesAlphaRedGreenBlue) {
  // Two pixels in a 2x1 image, in row order; alpha is carried as is, never premultiplied.
  const Bytes rgba = {0x11, 0x22, 0x33, 0x80, 0xff, 0x00, 0x7f, 0x00};
  EXPECT_EQ(rgba_to_sni_argb(2, 1, rgba), (Bytes{0x80, 0x11, 0x22, 0x33, 0x00, 0xff, 0x00, 0x7f}));
}

TEST(TrayPixels, AFullIconKeepsItsSizeAndOrder) {
  Bytes rgba(32 * 32 * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 7);
  const Bytes argb = rgba_to_sni_argb(32, 32, rgba);
  ASSERT_EQ(argb.size(), 4096u);
  const std::size_t last = 4096 - 4;
  EXPECT_EQ(argb[last], rgba[last + 3]);
  EXPECT_EQ(argb[last + 1], rgba[last]);
}

TEST(TrayPixels, PixelsThatDoNotFitTheSizeGiveNoIcon) {
  struct Case {
    int width;
    int height;
    std::size_t bytes;
  };
  for (const Case& c : {Case{32, 32, 4095}, Case{32, 32, 4097}, Case{32, 32, 0}, Case{0, 32, 0},
                        Case{-1, -4, 16}, Case{32, 16, 4096}}) {
    EXPECT_TRUE(rgba_to_sni_argb(c.width, c.height, Bytes(c.bytes, 1)).empty())
        << c.width << "x" << c.height << " with " << c.bytes << " bytes";
  }
}

}  // namespace
