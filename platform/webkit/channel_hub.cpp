/*
 * Turns messages sent from any thread into one ordered queue that the window's thread empties in
 * batches. A page's channel number is first bound to a handle; sends then go through push(), which
 * checks the channel's backlog, numbers the message and queues it, and take() gives the backlog
 * back. One mutex guards channels and queue. The wakeup fires only when the queue was empty, so
 * whoever takes must continue until nothing is left.
 */
#include "platform/webkit/channel_hub.hpp"

#include "platform/webkit/bridge_protocol.hpp"

namespace orvanta::platform::webkit {

std::string base64_encode(std::span<const std::uint8_t> in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every started group of three bytes gives four characters: 1 byte makes (1 + 2) / 3 * 4 = 4, so
  // 0x4D becomes "TQ==".
  out.resize((in.size() + 2) / 3 * 4);
  std::size_t o = 0, i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  if (i < in.size()) {
    std::uint32_t v = std::uint32_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= std::uint32_t(in[i + 1]) << 8;
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  return out;
}

ChannelHub::ChannelHub(std::size_t max_backlog_bytes) : max_backlog_(max_backlog_bytes) {}

void ChannelHub::set_wakeup(std::function<void()> wakeup) {
  std::lock_guard lock(mu_);
  wakeup_ = std::move(wakeup);
}

std::uint64_t ChannelHub::bind(std::string_view page, std::uint64_t id) {
  // The page load is part of the key, so channel 3 of a reloaded page gets a new handle.
  std::string key = std::string(page) + "/" + std::to_string(id);
  std::lock_guard lock(mu_);
  auto it = by_page_id_.find(key);
  if (it != by_page_id_.end()) return it->second;
  std::uint64_t handle = next_handle_++;
  by_page_id_.emplace(std::move(key), handle);
  channels_.emplace(handle, Channel{std::string(page), id, 0, 0, false});
  return handle;
}

bool ChannelHub::push(std::uint64_t channel, std::uint8_t kind, std::string payload, std::size_t cost) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    auto it = channels_.find(channel);
    if (it == channels_.end() || it->second.closed) return false;
    Channel& ch = it->second;
    // `cost` is the size before encoding: 3 raw bytes count as 3, though their payload has 4
    // characters.
    if (ch.backlog + cost > max_backlog_) return false;
    ch.backlog += cost;
    ChannelMessage m;
    m.handle = channel;
    m.page = ch.page;
    m.page_id = ch.page_id;
    m.index = ch.next_index++;
    m.kind = kind;
    m.payload = std::move(payload);
    m.cost = cost;
    if (queue_.empty()) wake = wakeup_;
    queue_.push_back(std::move(m));
  }
  // Called after the lock is released, so the wakeup may use the hub itself.
  if (wake) wake();
  return true;
}

bool ChannelHub::send_bytes(std::uint64_t channel, std::span<const std::uint8_t> message) {
  // Encoded here, on the sender's thread, not on the window's.
  return push(channel, kFrameBytes, base64_encode(message), message.size());
}

bool ChannelHub::send_json(std::uint64_t channel, std::string_view json) {
  return push(channel, kFrameJson, std::string(json), json.size());
}

void ChannelHub::close(std::uint64_t channel) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    auto it = channels_.find(channel);
    if (it == channels_.end() || it->second.closed) return;
    it->second.closed = true;
    ChannelMessage m;
    m.handle = channel;
    m.page = it->second.page;
    m.page_id = it->second.page_id;
    m.end = true;
    // The end carries the number of messages sent: after indexes 0 to 2 it is 3. It costs nothing,
    // so a full backlog cannot refuse it.
    m.index = it->second.next_index;
    if (queue_.empty()) wake = wakeup_;
    queue_.push_back(std::move(m));
  }
  if (wake) wake();
}

std::vector<ChannelMessage> ChannelHub::take(std::size_t max_bytes) {
  std::vector<ChannelMessage> out;
  std::lock_guard lock(mu_);
  std::size_t taken = 0;
  // With a limit of 100 and payloads of 60, 30 and 20, the first two are taken.
  while (!queue_.empty() && (out.empty() || taken + queue_.front().payload.size() <= max_bytes)) {
    ChannelMessage m = std::move(queue_.front());
    queue_.pop_front();
    taken += m.payload.size();
    if (auto it = channels_.find(m.handle); it != channels_.end()) it->second.backlog -= m.cost;
    out.push_back(std::move(m));
  }
  return out;
}

void ChannelHub::drop_all() {
  std::lock_guard lock(mu_);
  // next_handle_ keeps counting, so an old handle never names a new channel.
  channels_.clear();
  by_page_id_.clear();
  queue_.clear();
}

std::size_t ChannelHub::open_channels() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [handle, ch] : channels_) n += ch.closed ? 0 : 1;
  return n;
}

}  // namespace orvanta::platform::webkit
