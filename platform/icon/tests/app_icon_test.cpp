#include <gtest/gtest.h>

#include <string>

#include "platform/icon/app_icon.hpp"

namespace orvanta::platform {
namespace {

// PNG stores its size big-endian in the IHDR chunk at bytes 16–23.
unsigned png_dimension(std::span<const std::uint8_t> png, std::size_t at) {
  return (unsigned(png[at]) << 24) | (unsigned(png[at + 1]) << 16) | (unsigned(png[at + 2]) << 8) | png[at + 3];
}

TEST(AppIcon, EveryHicolorSizeIsAPngOfThatSize) {
  const unsigned want[] = {16, 22, 24, 32, 48, 64, 128, 256, 512};
  auto pngs = app_icon_pngs();
  ASSERT_EQ(pngs.size(), std::size(want));
  for (std::size_t i = 0; i < pngs.size(); ++i) {
    SCOPED_TRACE(want[i]);
    EXPECT_EQ(pngs[i].size, want[i]);
    ASSERT_GT(pngs[i].bytes.size(), 24u);
    EXPECT_EQ(std::string(pngs[i].bytes.begin() + 1, pngs[i].bytes.begin() + 4), "PNG");
    EXPECT_EQ(png_dimension(pngs[i].bytes, 16), want[i]);
    EXPECT_EQ(png_dimension(pngs[i].bytes, 20), want[i]);
  }
  EXPECT_EQ(app_icon_svg().substr(0, 4), "<svg");
}

TEST(AppIcon, ArgbPixelsAreInNetworkOrderWithTransparentCorners) {
  auto image = app_icon_argb(32);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, 32);
  ASSERT_EQ(image->height, 32);
  ASSERT_EQ(image->argb.size(), 32u * 32u * 4u);
  auto px = [&](int x, int y) { return &image->argb[(std::size_t(y) * 32 + x) * 4]; };
  // The rounded tile leaves the corner clear; its middle row crosses the
  // blue tile, whose blue outweighs its red.
  EXPECT_EQ(px(0, 0)[0], 0);
  const std::uint8_t* tile = px(3, 16);
  EXPECT_EQ(tile[0], 255);
  EXPECT_GT(tile[3], tile[1] + 60);
  EXPECT_FALSE(app_icon_argb(17));
}

}  // namespace
}  // namespace orvanta::platform
