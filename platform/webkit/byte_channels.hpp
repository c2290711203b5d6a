// Ordered byte channels from the backend to the page. The page creates a
// channel and passes it to a command as the argument text "__CHANNEL__:<n>";
// the shell rewrites <n> to a handle that is unique for the whole run before
// the command sees it. The backend then sends messages on that handle from
// any thread; the page receives them in the order sent, each with its index
// counted from 0.
//
// The windowed shell owns the implementation (WebShell::channels()); the
// program hands it on to whatever sends on the page's channels.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace orvanta::platform {

inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// "__CHANNEL__:<decimal>" -> the number; nullopt for anything else.
std::optional<std::uint64_t> parse_channel_ref(std::string_view text);

class ByteChannels {
 public:
  virtual ~ByteChannels() = default;
  // Queues one message. False when the channel is unknown, closed, its page is
  // gone, or its backlog is full (the message is then not counted, so the
  // indexes the page sees stay gapless).
  virtual bool send_bytes(std::uint64_t channel, std::span<const std::uint8_t> message) = 0;
  // A JSON text message (the page receives it as text).
  virtual bool send_json(std::uint64_t channel, std::string_view json) = 0;
  // Ends the channel after the messages already queued.
  virtual void close(std::uint64_t channel) = 0;
};

}  // namespace orvanta::platform
