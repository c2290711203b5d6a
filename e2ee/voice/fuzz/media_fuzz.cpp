// libFuzzer target over received media datagrams as the receive path takes
// them: parse, then open the audio or video payload with fixed frame keys
// (two epochs, three members). Besides "no crash", a frame that opens must
// have come from a member other than the own leaf, within the key-id range,
// and its plaintext must fit the frame. The payload is also sent by another
// member under the same header and must open to itself, once.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "e2ee/voice/frame_keys.hpp"
#include "sdk/voice/media_packet.hpp"

namespace {

using namespace orvanta::e2ee;

voice::FrameKeys keys(std::uint64_t epoch, std::uint8_t fill, std::uint32_t own = 1) {
  std::map<std::uint32_t, Bytes> members = {{0, to_bytes("1")}, {1, to_bytes("2")}, {2, to_bytes("3")}};
  return std::move(*voice::FrameKeys::make(Bytes(16, fill), std::move(members), epoch, own));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A fresh ring per input keeps runs reproducible (no replay state carried).
  voice::FrameKeyRing ring;
  ring.rotate(keys(6, 0x31));
  ring.rotate(keys(7, 0x42));
  voice::FrameKeyRing peer;
  peer.rotate(keys(7, 0x42, 2));
  static std::vector<std::uint8_t> out(orvanta::kReceiveBufferSize);
  static std::vector<std::uint8_t> sent(sframe::protected_size(orvanta::kReceiveBufferSize));

  auto packet = orvanta::parse_media_datagram(orvanta::ByteView(data, size));
  if (!packet) return 0;
  BytesView frame, aad;
  std::uint64_t context = voice::kContextAudio;
  if (const auto* a = std::get_if<orvanta::media_packet::Audio>(&*packet)) {
    frame = a->payload;
    aad = a->header;
  } else if (const auto* v = std::get_if<orvanta::media_packet::Video>(&*packet)) {
    frame = v->payload;
    aad = BytesView(data, orvanta::kVideoAuthHeaderSize);
    context = v->source % 8;
  } else {
    return 0;
  }

  auto n = peer.encrypt_into(context, frame, aad, sent.data(), sent.size());
  if (!n) std::abort();
  const BytesView genuine(sent.data(), *n);
  auto back = ring.decrypt_into(genuine, aad, out.data(), out.size());
  if (!back || back->leaf != 2 || back->context != context || back->size != frame.size() ||
      !std::equal(frame.begin(), frame.end(), out.begin()))
    std::abort();
  if (ring.decrypt_into(genuine, aad, out.data(), out.size())) std::abort();

  auto opened = ring.decrypt_into(frame, aad, out.data(), out.size());
  if (opened) {
    if (opened->leaf == 1 || opened->kid > voice::kMaxKeyId || opened->size > frame.size() || !opened->sender)
      std::abort();
  } else if (display_e2ee_error(opened.error()).empty()) {
    std::abort();
  }
  return 0;
}
