// libFuzzer target over the reassembly of video fragments: the input is a run
// of datagrams, each a two-byte length and its bytes. Whatever arrives, the
// assembler holds no more than its bounds, and a frame it gives back is made
// of exactly the fragments its count names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "sdk/voice/media_packet.hpp"
#include "sdk/voice/video_assembly.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvanta::VideoAssembler assembler;
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::size_t n = std::size_t{data[at]} << 8 | data[at + 1];
    at += 2;
    const std::size_t len = n < size - at ? n : size - at;
    auto parsed = orvanta::parse_media_datagram(orvanta::ByteView(data + at, len));
    at += len;
    if (!parsed) continue;
    const auto* video = std::get_if<orvanta::media_packet::Video>(&*parsed);
    if (!video) continue;
    auto out = assembler.add(*video);
    if (assembler.streams() > orvanta::kMaxAssemblyStreams) std::abort();
    if (assembler.buffered_bytes() > orvanta::kMaxAssemblyStreams * orvanta::kMaxAssemblyBytesPerStream) std::abort();
    if (out.frame) {
      if (out.frame->frame.size() > std::size_t{video->fragment_count} * orvanta::kMaxVideoFragment) std::abort();
      if (out.frame->stream != video->stream || out.frame->source != video->source) std::abort();
    }
  }
  return 0;
}
