// The build's rendering of the icon (app_icon_data.cpp, made by
// embed_icon.cmake), as app_icon.cpp reads it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvanta::platform::icon_data {

struct Png {
  unsigned size;
  const std::uint8_t* bytes;
  std::size_t length;
};
extern const Png kPngs[];
extern const std::size_t kPngCount;
extern const std::uint8_t kSvg[];
extern const std::size_t kSvgSize;

}  // namespace orvanta::platform::icon_data
