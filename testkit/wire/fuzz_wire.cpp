// libFuzzer target for the JSON reader, the buffered values and the record
// decoders on both paths. Besides "no crash", it checks that a value the
// direct path accepts decodes to the same value on the buffered path, and
// that base64 text round-trips.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sdk/records/diagnostic.hpp"
#include "sdk/wire/base64.hpp"

namespace {

template <class T>
void both_paths(std::string_view text) {
  auto direct = orvanta::wire::decode_json<T>(text);
  auto buffered = orvanta::wire::decode_json_buffered<T>(text);
  if (direct) {
    if (!buffered || !(*direct == *buffered)) __builtin_trap();
    std::string form = orvanta::diagnostic(*direct);
    (void)form;
  } else {
    (void)direct.error().text();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = orvanta::wire::parse_buffered(text);
  if (value) (void)value->describe();
  both_paths<orvanta::Snapshot>(text);
  both_paths<orvanta::MemberInfo>(text);
  both_paths<orvanta::ChannelInfo>(text);
  both_paths<orvanta::ServerSettings>(text);
  both_paths<orvanta::FileUsage>(text);
  both_paths<orvanta::MessageBody>(text);
  both_paths<orvanta::OverrideTarget>(text);
  both_paths<orvanta::Role>(text);
  both_paths<std::vector<orvanta::Invite>>(text);
  auto bytes = orvanta::wire::base64_decode(text);
  if (bytes && orvanta::wire::base64_encode(*bytes) != text) __builtin_trap();
  auto emoji = orvanta::parse_emoji_ref(text);
  if (emoji) (void)orvanta::diagnostic(*emoji);
  return 0;
}
