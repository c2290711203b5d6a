/*
 * Turns the page's video calls into work for the voice session. Subscribing runs synchronously and
 * only swaps the channel in the app's slot, while frames, source flags and watch requests each
 * become a VoiceCommand awaited through send_voice_command, whose error goes back to the caller.
 * The readers bound beside the handlers check arguments that the handlers then use without a
 * second test.
 */
#include "client/video/video_commands.hpp"

#include <string_view>

#include "client/app/record_args.hpp"
#include "client/app/json_util.hpp"
#include "client/voice_manager/manager.hpp"
#include "client/video/video_channel.hpp"
#include "platform/webkit/byte_channels.hpp"

namespace orvanta::client {

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  // The upper bytes are widened before shifting, because a byte of 0x80 or more shifted by 24
  // would overflow int. The bytes 00 00 23 28 give 9000.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// The page's byte channel reference, "__CHANNEL__:<n>".
ArgReader channel_reader() {
  return [](const Json& value) -> Result<Json, std::string> {
    // Only the form is checked here; the string is passed on unchanged and video_subscribe parses
    // it again for the number.
    if (value.is_string() && platform::parse_channel_ref(value.get<std::string>())) return value;
    return unexpected(invalid_type(value, "a byte channel"));
  };
}

}  // namespace

std::optional<VideoFrameBody> read_video_frame_body(const Bytes& body) {
  // Must come first: offsets 0 to 10 are read below without further tests.
  if (body.size() < kVideoFrameHeader) return std::nullopt;
  const auto source = video_source_from_byte(body[0]);
  if (!source) return std::nullopt;
  const std::size_t n = body[10];
  // The subtraction cannot wrap after the size test above. A 15-byte body leaves 4 bytes, so n = 4
  // passes with an empty payload and n = 5 is refused.
  if (body.size() - kVideoFrameHeader < n) return std::nullopt;
  std::string codec(reinterpret_cast<const char*>(body.data() + kVideoFrameHeader), n);
  if (!is_valid_utf8(codec)) return std::nullopt;
  VideoFrameBody out;
  out.source = *source;
  out.frame.keyframe = body[1] != 0;
  out.frame.timestamp = be32(body.data() + 2);
  out.frame.width = be16(body.data() + 6);
  out.frame.height = be16(body.data() + 8);
  out.frame.codec = std::move(codec);
  out.frame.payload.assign(body.begin() + static_cast<std::ptrdiff_t>(kVideoFrameHeader + n), body.end());
  return out;
}

void register_video_commands(CommandTable& table) {
  table.bind_reader("video_subscribe", "channel", channel_reader());
  table.bind_sync("video_subscribe", [](Invocation& call) -> CommandResult {
    auto channels = call.app.states().try_get<platform::ByteChannels>();
    if (!channels) return unexpected(ui_error(UiErrorCode::Internal, not_available_detail(call.command)));
    const auto channel = platform::parse_channel_ref(call.text("channel"));
    // Dereferencing channel relies on channel_reader having accepted the same string.
    subscribe_video_channel(*video_channel_slot(call.app), std::move(channels), *channel);
    return null_result();
  });

  table.bind_async("video_frame", [](Invocation& call) -> Task<CommandResult> {
    std::optional<VideoFrameBody> body;
    // A call that is not raw leaves body empty and so ends in the same error as a malformed frame.
    if (call.raw) body = read_video_frame_body(call.body);
    if (!body) co_return unexpected(ui_error(UiErrorCode::VoiceFailed));
    VoiceCommand command = voice_command::VideoFrame{body->source, std::move(body->frame)};
    auto pushed = co_await send_voice_command(call.app, std::move(command));
    if (!pushed) co_return unexpected(std::move(pushed.error()));
    co_return null_result();
  });

  table.bind_async("video_set", [](Invocation& call) -> Task<CommandResult> {
    VoiceCommand command = voice_command::VideoSources{call.boolean("screen"), call.boolean("camera")};
    auto pushed = co_await send_voice_command(call.app, std::move(command));
    if (!pushed) co_return unexpected(std::move(pushed.error()));
    co_return null_result();
  });

  // The handler has no error branch for a bad source, so this reader has to turn it away.
  table.bind_reader("video_watch", "source", record_args::decoding<VideoSource>());
  table.bind_async("video_watch", [](Invocation& call) -> Task<CommandResult> {
    VoiceCommand command = voice_command::WatchVideo{UserId(call.u64("user")),
                                                     record_args::accepted<VideoSource>(call.value("source")),
                                                     call.boolean("watching")};
    auto pushed = co_await send_voice_command(call.app, std::move(command));
    if (!pushed) co_return unexpected(std::move(pushed.error()));
    co_return null_result();
  });
}

}  // namespace orvanta::client
