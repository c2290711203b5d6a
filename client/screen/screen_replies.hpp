// What the screen commands answer about the sources the program's own
// capture offers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/wire/decode.hpp"

namespace orvanta::client {

// How the program captures a screen itself: from a list of its own
// (`Picker`), or through the system's dialog, which chooses the source
// (`Portal`). screen_native answers none when it cannot.
enum class NativeCapture : std::uint8_t { Picker, Portal };

enum class ScreenSourceKind : std::uint8_t { Monitor, Window };

// One entry of screen_sources.
struct ScreenSourceEntry {
  std::string id;  // as screen_start and screen_thumbnails take it
  ScreenSourceKind kind = ScreenSourceKind::Monitor;
  std::string name;
  std::optional<std::string> app;  // the executable's file name; windows only
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
};

}  // namespace orvanta::client

namespace orvanta::wire {

template <>
struct UnitEnum<client::NativeCapture> {
  static constexpr std::string_view name = "NativeCapture";
  static constexpr std::array<std::string_view, 2> variants = {"picker", "portal"};
};
template <>
struct UnitEnum<client::ScreenSourceKind> {
  static constexpr std::string_view name = "ScreenSourceKind";
  static constexpr std::array<std::string_view, 2> variants = {"monitor", "window"};
};
template <>
struct Record<client::ScreenSourceEntry> {
  using S = client::ScreenSourceEntry;
  static constexpr std::string_view name = "ScreenSourceEntry";
  static constexpr auto fields =
      std::make_tuple(field("id", &S::id), field("kind", &S::kind), field("name", &S::name),
                      field("app", &S::app, Mark::Optional), field("width", &S::width), field("height", &S::height),
                      field("primary", &S::primary));
};

}  // namespace orvanta::wire
