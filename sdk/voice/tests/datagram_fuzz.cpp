// libFuzzer target over media datagrams: parsing never reads outside the
// input, and whatever parses writes back to the same bytes up to the type's
// fixed part (the parser ignores trailing bytes of the other types).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sdk/voice/media_packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const orvanta::ByteView in(data, size);
  auto r = orvanta::parse_media_datagram(in);
  if (!r) {
    if (orvanta::display_datagram_error(r.error()).empty()) std::abort();
    return 0;
  }
  const std::vector<std::uint8_t> out = orvanta::serialize_media_datagram(*r);
  if (out.size() > size) std::abort();
  const bool whole = r->index() == 2 || r->index() == 6;
  if (whole && out.size() != size) std::abort();
  for (std::size_t i = 0; i < out.size(); ++i)
    if (out[i] != data[i]) std::abort();
  return 0;
}
