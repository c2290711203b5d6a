// The shell's byte channels: one queue for all channels of the page, in the
// order the backend sent, taken in batches by the window's main thread and
// handed to the page by script evaluation. Bytes are base64-encoded on the
// sending thread. Nothing here touches GTK.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/webkit/byte_channels.hpp"

namespace orvanta::platform::webkit {

// One message as the page receives it.
struct ChannelMessage {
  std::uint64_t handle = 0;
  std::string page;       // the page load that created the channel
  std::uint64_t page_id = 0;
  bool end = false;       // the channel ends after the messages before this
  std::uint32_t index = 0;
  std::uint8_t kind = 0;  // 0: bytes (payload is base64), 1: JSON text
  std::string payload;
  std::size_t cost = 0;   // the message's share of its channel's backlog
};

class ChannelHub final : public ByteChannels {
 public:
  // Backlog of one channel (bytes not yet taken for the page); a send that
  // would go beyond it is refused.
  explicit ChannelHub(std::size_t max_backlog_bytes = 64u << 20);

  // Called from the sending thread whenever the queue turns non-empty.
  void set_wakeup(std::function<void()> wakeup);

  // The run-wide handle of the page's channel `id` of page load `page`,
  // created on first use.
  std::uint64_t bind(std::string_view page, std::uint64_t id);

  // Takes queued messages in order, at least one when there is any, until
  // about `max_bytes` of payload are taken.
  std::vector<ChannelMessage> take(std::size_t max_bytes);

  // The page that owned every channel so far is gone: all channels end,
  // queued messages are dropped and later sends fail.
  void drop_all();

  bool send_bytes(std::uint64_t channel, std::span<const std::uint8_t> message) override;
  bool send_json(std::uint64_t channel, std::string_view json) override;
  void close(std::uint64_t channel) override;

  std::size_t open_channels() const;

 private:
  struct Channel {
    std::string page;
    std::uint64_t page_id = 0;
    std::uint32_t next_index = 0;
    std::size_t backlog = 0;
    bool closed = false;
  };
  bool push(std::uint64_t channel, std::uint8_t kind, std::string payload, std::size_t cost);

  std::size_t max_backlog_;
  mutable std::mutex mu_;
  std::function<void()> wakeup_;
  std::uint64_t next_handle_ = 1;
  std::unordered_map<std::string, std::uint64_t> by_page_id_;
  std::unordered_map<std::uint64_t, Channel> channels_;
  std::deque<ChannelMessage> queue_;
};

// Standard base64 with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace orvanta::platform::webkit
