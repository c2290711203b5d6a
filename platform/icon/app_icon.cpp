/*
 * Hands out the icon embedded in the program, as stored bytes or decoded by GdkPixbuf.
 */
#include "platform/icon/app_icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "platform/icon/icon_data.hpp"

#include <vector>

namespace orvanta::platform {

// The list is built on the first call and lives until the program ends, so the returned span stays
// valid. Its entries point at the embedded bytes without copying them.
std::span<const IconPng> app_icon_pngs() {
  static const std::vector<IconPng> pngs = [] {
    std::vector<IconPng> out;
    for (std::size_t i = 0; i < icon_data::kPngCount; ++i) {
      const auto& p = icon_data::kPngs[i];
      out.push_back({p.size, {p.bytes, p.length}});
    }
    return out;
  }();
  return pngs;
}

std::string_view app_icon_svg() {
  return {reinterpret_cast<const char*>(icon_data::kSvg), icon_data::kSvgSize};
}

GdkPixbuf* app_icon_pixbuf(unsigned size) {
  for (const auto& png : app_icon_pngs()) {
    if (png.size != size) continue;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return nullptr;
    bool written = gdk_pixbuf_loader_write(loader, png.bytes.data(), png.bytes.size(), nullptr) &&
                   gdk_pixbuf_loader_close(loader, nullptr);
    // The loader owns the pixbuf it returns; the extra reference keeps it alive once the loader is
    // released.
    GdkPixbuf* pixbuf = written ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf) g_object_ref(pixbuf);
    g_object_unref(loader);
    return pixbuf;
  }
  return nullptr;
}

std::optional<ArgbImage> app_icon_argb(unsigned size) {
  GdkPixbuf* pixbuf = app_icon_pixbuf(size);
  if (!pixbuf) return std::nullopt;
  std::optional<ArgbImage> out;
  // The loop below reads four bytes per pixel, so an image without alpha or with another sample
  // depth gives no result.
  if (gdk_pixbuf_get_n_channels(pixbuf) == 4 && gdk_pixbuf_get_bits_per_sample(pixbuf) == 8) {
    ArgbImage image{gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf), {}};
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    image.argb.reserve(std::size_t(image.width) * image.height * 4);
    for (int y = 0; y < image.height; ++y) {
      // Rows may be padded, so each starts at a multiple of the stride and not of width * 4.
      const guchar* row = pixels + std::size_t(y) * stride;
      for (int x = 0; x < image.width; ++x) {
        const guchar* rgba = row + x * 4;
        // Alpha moves to the front: RGBA 10, 20, 30, 255 becomes 255, 10, 20, 30.
        image.argb.insert(image.argb.end(), {rgba[3], rgba[0], rgba[1], rgba[2]});
      }
    }
    out = std::move(image);
  }
  g_object_unref(pixbuf);
  return out;
}

}  // namespace orvanta::platform
