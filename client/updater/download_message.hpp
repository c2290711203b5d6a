// What the page's channel receives while "download_and_install" runs:
// {"event":"Started","data":{"contentLength"?}}, {"event":"Progress",
// "data":{"chunkLength"}} and {"event":"Finished"}. The page's type of these
// messages is generated from the descriptions below.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <variant>

#include "sdk/wire/decode.hpp"

namespace orvanta::client::updater {

struct DownloadStarted {
  std::optional<std::uint64_t> content_length;  // left out when the server does not tell it
};
struct DownloadProgress {
  std::uint64_t chunk_length = 0;
};
struct DownloadFinished : wire::UnitVariant {};
struct DownloadMessage : std::variant<DownloadStarted, DownloadProgress, DownloadFinished> {
  using variant::variant;
};

}  // namespace orvanta::client::updater

namespace orvanta::wire {

template <>
struct Record<client::updater::DownloadStarted> {
  static constexpr std::string_view name = "DownloadStarted";
  static constexpr auto fields =
      std::make_tuple(field("contentLength", &client::updater::DownloadStarted::content_length, Mark::Omitted));
};
template <>
struct Record<client::updater::DownloadProgress> {
  static constexpr std::string_view name = "DownloadProgress";
  static constexpr auto fields = std::make_tuple(field("chunkLength", &client::updater::DownloadProgress::chunk_length));
};
template <>
struct AdjacentlyTagged<client::updater::DownloadMessage> {
  static constexpr std::string_view name = "DownloadMessage";
  static constexpr std::string_view tag = "event";
  static constexpr std::string_view content = "data";
  static constexpr std::array<std::string_view, 3> variants = {"Started", "Progress", "Finished"};
};

}  // namespace orvanta::wire
