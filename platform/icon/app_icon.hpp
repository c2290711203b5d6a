// The program's icon, carried inside the executable: the PNG renderings of
// its one source picture at the hicolor theme's sizes, and that SVG.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

typedef struct _GdkPixbuf GdkPixbuf;

namespace orvanta::platform {

struct IconPng {
  unsigned size = 0;  // width and height in pixels
  std::span<const std::uint8_t> bytes;
};

// 16, 22, 24, 32, 48, 64, 128, 256 and 512 pixels, smallest first.
std::span<const IconPng> app_icon_pngs();
// The source picture, the theme's "scalable" size.
std::string_view app_icon_svg();

// One size decoded, a new reference for the caller; null for a size that is
// not carried.
GdkPixbuf* app_icon_pixbuf(unsigned size);

// One size as rows of 32-bit ARGB pixels, each in network byte order (the
// StatusNotifierItem's IconPixmap); nothing for a size that is not carried.
struct ArgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> argb;
};
std::optional<ArgbImage> app_icon_argb(unsigned size);

}  // namespace orvanta::platform
