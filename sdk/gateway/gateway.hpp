// The gateway: one WebSocket connection per server ("<base>/gateway", ws://
// or wss://) on which the server pushes its state changes.
//
// `connect_gateway` opens the connection and runs the handshake (hello,
// identify, ready) under one deadline, then starts the gateway task, which
// sends heartbeats, notices a silent server, writes queued client messages,
// decodes every frame and queues dispatches, resyncs and voice events to the
// session's owner, and reports the end of the connection as a last `Closed`
// event. Dropping the `GatewaySession` (or calling `abort`) ends the task and
// the connection at once.
#pragma once

#include "core/result.hpp"
#include "sdk/api/api_client.hpp"
#include "sdk/api/client_error.hpp"
#include "sdk/events/events.hpp"
#include "sdk/gateway/client_message.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace orvanta::gateway {

using api::ClientError;

inline constexpr std::size_t kEventsCapacity = 256;
inline constexpr std::size_t kOutgoingCapacity = 64;
inline constexpr std::uint32_t kDefaultIntents = 511;
// An incoming message may hold at most 64 MiB and a single frame at most
// 16 MiB; a larger one fails the connection with a transport error (during
// the handshake a `Gateway` error, afterwards a `Closed` event without code).
inline constexpr std::size_t kMaxMessageBytes = 64u << 20;
inline constexpr std::size_t kMaxFrameBytes = 16u << 20;

// ---------------------------------------------------------------- events

namespace gateway_event {
struct Dispatch {
  std::uint64_t seq = 0;
  DomainEvent event;
};
struct Resync {
  Box<Snapshot> snapshot;
};
struct Voice {
  VoiceEvent event;
};
struct Closed {
  std::optional<std::uint16_t> code;  // present when the close frame carried one
  std::string reason;
};
}  // namespace gateway_event

using GatewayEvent =
    std::variant<gateway_event::Dispatch, gateway_event::Resync, gateway_event::Voice, gateway_event::Closed>;

using EventChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, GatewayEvent)>;
using OutgoingChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ClientMessage)>;

// Receiving end of the events queue. When it is destroyed the queue closes:
// the gateway task ends at the next event it would queue.
class EventReceiver {
 public:
  EventReceiver() = default;
  // `ended`, when given, is set by the producer once it has queued its last
  // event; the events still queued are received before the end is reported.
  explicit EventReceiver(std::shared_ptr<EventChannel> channel, std::shared_ptr<const std::atomic<bool>> ended = {})
      : channel_(std::move(channel)), ended_(std::move(ended)) {}
  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&& o) noexcept;
  ~EventReceiver();

  // The next event; an error once the task has ended and the queue is empty
  // (after its `Closed`) or when the queue was closed.
  boost::asio::awaitable<Result<GatewayEvent, boost::system::error_code>> receive();
  EventChannel* channel() const { return channel_.get(); }

 private:
  std::shared_ptr<EventChannel> channel_;
  std::shared_ptr<const std::atomic<bool>> ended_;
};

// Sending end of the outgoing queue; copies share the queue. When the last
// copy is gone the gateway task stops looking at the queue. When the task
// ends, the queue closes: messages still in it are dropped and every send
// fails from then on.
class OutgoingSender {
 public:
  OutgoingSender() = default;
  // `wake`, when given, is called after every message put into the queue
  // (the consumer polls the queue and waits for that call). `unwritten`,
  // when given, counts the messages queued and not yet written out; the
  // consumer takes one off after each write, whether it succeeded or not.
  OutgoingSender(std::shared_ptr<OutgoingChannel> channel, std::shared_ptr<void> alive,
                 std::function<void()> wake = {}, std::shared_ptr<std::atomic<std::size_t>> unwritten = {})
      : channel_(std::move(channel)), alive_(std::move(alive)), wake_(std::move(wake)),
        unwritten_(std::move(unwritten)) {}

  // Waits for room; false when the gateway task has ended.
  boost::asio::awaitable<bool> send(ClientMessage message);
  // Without waiting; false when the queue is full or closed.
  bool try_send(ClientMessage message);
  // Waits, at most `limit`, until every message queued so far has been
  // written to the connection or the task has ended; true unless the limit
  // passed first. Without a count of unwritten messages it returns at once.
  boost::asio::awaitable<bool> flushed(std::chrono::milliseconds limit);

 private:
  bool settled() const;

  std::shared_ptr<OutgoingChannel> channel_;
  std::shared_ptr<void> alive_;
  std::function<void()> wake_;
  std::shared_ptr<std::atomic<std::size_t>> unwritten_;
};

// Handle of a running gateway task. Destroying it (or `abort`) ends the task
// and drops its connection at once, without a `Closed` event.
class GatewayTask {
 public:
  struct State;
  GatewayTask() = default;
  explicit GatewayTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
  GatewayTask(GatewayTask&&) noexcept = default;
  GatewayTask& operator=(GatewayTask&& o) noexcept;
  ~GatewayTask();

  void abort();
  // True once the task has ended, whatever the way.
  bool finished() const;

 private:
  std::shared_ptr<State> state_;
};

struct GatewaySession {
  EventReceiver events;
  OutgoingSender outgoing;
  GatewayTask task;
  UserId user;
  std::optional<Snapshot> snapshot;  // from ready; whoever takes it leaves it empty
};

// ---------------------------------------------------------------- settings

struct GatewayOptions {
  // Covers connecting, TLS, the upgrade and the whole handshake.
  std::chrono::milliseconds handshake_deadline{15'000};
  // Tests only: an extra trusted root (PEM) for wss://; by default the one
  // of the client's HTTP settings is used.
  std::optional<std::string> extra_root_pem;
};

// ---------------------------------------------------------------- operations

// Opens the gateway for a logged-in client and runs the handshake. The
// gateway task runs on `executor`'s strand afterwards.
boost::asio::awaitable<Result<GatewaySession, ClientError>> connect_gateway(const api::ApiClient& client,
                                                                           std::uint32_t intents,
                                                                           GatewayOptions options = {});

// "http://" becomes "ws://", "https://" becomes "wss://", then "/gateway".
std::string gateway_url(std::string_view base_url);

// One text frame as a server message; the failure is the decoder's
// description with its position.
Result<ServerMessage, std::string> decode_server_message(std::string_view text);

// The one-line diagnostic text of a server message.
std::string server_message_text(const ServerMessage& message);

// Receives the gateway task's debug lines ("Gateway: ..."); unset, they are
// dropped. Thread-safe.
void set_debug_sink(std::function<void(std::string_view line)> sink);

}  // namespace orvanta::gateway
