// The fake server's gateway: a WebSocket endpoint at "<base path>/gateway"
// (plain and TLS) with a scriptable handshake, recording of every client
// frame, and pushes and closes driven from the control API.
#pragma once

#include "testkit/testserver/src/router.hpp"
#include "testkit/testserver/src/state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::testserver {

struct GatewayConfig {
  std::optional<std::string> first;  // sent instead of hello
  uint32_t heartbeat_interval_ms = 41250;
  uint16_t protocol_version = 1;
  std::optional<std::string> reply;  // sent after identify instead of ready / invalid_session
  bool ack = true;                   // answer heartbeats with heartbeat_ack
  bool silent = false;               // after the handshake, send nothing of its own
  unsigned refuse = 0;               // answer upgrades with this HTTP status instead (0: accept)
};

// One item for a session's writer: a text frame, a close frame or a drop.
struct GatewayOut {
  // End: the session's reader has finished; what is queued before it is
  // still written, then the writer stops.
  enum Kind { Text, Close, EmptyClose, Drop, End } kind = Text;
  std::string text;
  uint16_t code = 0;
};
using GatewayOutbox = boost::asio::experimental::channel<void(boost::system::error_code, GatewayOut)>;

struct GatewayFrame {
  uint64_t seq = 0;
  uint64_t connection = 0;
  int64_t time_ms = 0;
  std::string text;
};

// A live session after the handshake: its writer's outbox and whose it is.
struct LiveSession {
  std::shared_ptr<GatewayOutbox> outbox;
  uint64_t user = 0;
  uint64_t connection = 0;
};

struct GatewayHub {
  GatewayConfig config;
  std::vector<GatewayFrame> frames;
  std::list<LiveSession> sessions;  // live sessions after the handshake
  uint64_t next_frame = 1;
  uint64_t accepted = 0;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

GatewayHub& gateway_hub();

// Milliseconds since the server started (the clock of recorded requests and
// frames).
int64_t gateway_clock_ms();

// Sends one item to the live sessions of `user`, or to every live session
// when no user is given; returns how many sessions it went to.
std::size_t gateway_send(const GatewayOut& out, std::optional<uint64_t> user = std::nullopt);

// Sends a dispatch {"op":"dispatch","d":{"seq","event"}} with the next
// sequence number to every live session.
void gateway_broadcast(Json event);
// The same, only to the live sessions of these users (a conversation's
// members: nobody else learns of it).
void gateway_dispatch(Json event, const std::vector<uint64_t>& users);

// The snapshot a user's ready carries: the seeded one with only the
// conversations the user is a member of.
Json snapshot_for(const State& state, uint64_t user);

// Forgets frames and configuration (live sessions stay).
void gateway_reset();

// Control requests below "/gateway"; none when the path is not one of them.
std::optional<Reply> gateway_control(const std::string& method, const std::string& path, const ApiRequest& req);

// Runs one gateway session on an upgraded connection.
template <class Stream>
boost::asio::awaitable<void> serve_gateway(Stream& stream, HttpRequest request, uint64_t connection, State& state);

}  // namespace orvanta::testserver

#include "testkit/testserver/src/gateway_impl.hpp"
