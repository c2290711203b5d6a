// Putting the fragments of received video frames back together before they
// are decrypted. Fragments are not authenticated until the whole frame
// opens, so what a sender can make the receiver hold is bounded: at most
// 8 MiB per stream and 64 streams at once. A frame that breaks a bound, or
// that is pushed out by a newer frame before it was complete, is dropped and
// the caller is told to ask the stream's owner for a keyframe.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "sdk/voice/media_packet.hpp"

namespace orvanta {

inline constexpr std::size_t kMaxAssemblyBytesPerStream = 8u << 20;
inline constexpr std::size_t kMaxAssemblyStreams = 64;
// What one held fragment costs beyond its payload (its slot in the index).
inline constexpr std::size_t kAssemblyFragmentOverhead = 64;

struct AssembledFrame {
  std::uint32_t stream = 0;
  std::uint8_t source = 0;
  std::uint32_t frame_id = 0;
  std::uint32_t timestamp = 0;
  std::uint8_t flags = 0;
  std::array<std::uint8_t, kVideoAuthHeaderSize> header{};  // the authenticated data
  std::vector<std::uint8_t> frame;                          // the encrypted frame
};

struct AssemblyOutcome {
  std::optional<AssembledFrame> frame;
  bool want_keyframe = false;
};

class VideoAssembler {
 public:
  AssemblyOutcome add(const media_packet::Video& fragment);
  std::size_t streams() const { return streams_.size(); }
  std::size_t buffered_bytes() const;
  void forget_stream(std::uint32_t stream, std::uint8_t source) { streams_.erase({stream, source}); }

 private:
  struct Partial {
    std::uint32_t frame_id = 0;
    std::uint32_t timestamp = 0;
    std::uint8_t flags = 0;
    std::uint16_t count = 0;
    std::map<std::uint16_t, std::vector<std::uint8_t>> pieces;
    std::size_t bytes = 0;
    bool done = false;  // the frame was delivered; late fragments of it are ignored
  };
  std::map<std::pair<std::uint32_t, std::uint8_t>, Partial> streams_;
};

}  // namespace orvanta
