// Template part of the fake gateway (included by gateway.hpp).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "testkit/testserver/src/voice.hpp"

namespace orvanta::testserver {

namespace gateway_detail {

// The number comes from the hub, so frames of different connections share one ascending order,
// which clearing the list does not restart.
inline void record(uint64_t connection, std::string text) {
  auto& hub = gateway_hub();
  hub.frames.push_back({hub.next_frame++, connection, gateway_clock_ms(), std::move(text)});
}

// The one place that writes messages to the WebSocket. Beast allows a single write at a time, so
// everything to be sent passes through the outbox and is awaited here before the next item is
// taken. Holding both shared pointers keeps the socket wrapper and the queue alive while a write
// is pending. The loop ends after a close, a drop, the End marker or an error; items behind that
// point are not written.
template <class Ws>
boost::asio::awaitable<void> write_all(std::shared_ptr<Ws> ws, std::shared_ptr<GatewayOutbox> outbox) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  for (;;) {
    GatewayOut out = co_await outbox->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (out.kind == GatewayOut::Text) {
      ws->text(true);
      co_await ws->async_write(asio::buffer(out.text), asio::redirect_error(asio::use_awaitable, ec));
    } else if (out.kind == GatewayOut::Close || out.kind == GatewayOut::EmptyClose) {
      boost::beast::websocket::close_reason reason;
      if (out.kind == GatewayOut::Close) {
        reason.code = out.code;
        reason.reason = out.text;
      }
      co_await ws->async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    } else if (out.kind == GatewayOut::Drop) {
      // Closes the socket beneath the WebSocket layer, so the peer sees the connection end without
      // a close frame.
      boost::beast::get_lowest_layer(*ws).close();
      co_return;
    } else {
      co_return;
    }
    if (ec) co_return;
  }
}

// Lets the writer write what is queued and stop. A peer that takes nothing
// more gets a second: then the connection is closed under the writer, which
// ends its pending write.
template <class Ws, class Done>
boost::asio::awaitable<void> finish_writer(Ws& ws, GatewayOutbox& outbox, Done& done) {
  namespace asio = boost::asio;
  // A full outbox cannot take the End marker; closing it is then what lets the writer's loop come
  // to an end.
  if (!outbox.try_send(boost::system::error_code{}, GatewayOut{GatewayOut::End, {}, 0})) outbox.close();
  auto finished = std::make_shared<bool>(false);
  asio::steady_timer cutoff(co_await asio::this_coro::executor, std::chrono::seconds(1));
  // The timer may already have expired, with its handler queued, when cancel is called. That
  // handler can run after this function has returned and `ws` is gone, so it checks the shared
  // flag before touching the reference.
  cutoff.async_wait([&ws, finished](boost::system::error_code ec) {
    if (!ec && !*finished) boost::beast::get_lowest_layer(ws).close();
  });
  boost::system::error_code ec;
  co_await done.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  *finished = true;
  cutoff.cancel();
  // Coroutines of gateway_send_all may still hold this outbox; once it is closed, their further
  // sends fail instead of filling a queue that has no reader.
  outbox.close();
}

}  // namespace gateway_detail

// Reads client frames in a loop while a second coroutine does the writing. The steps are upgrade,
// hello, at most one identify, then heartbeats and voice messages until a read fails. The session
// becomes reachable for pushes when a known token has been answered with ready.
template <class Stream>
boost::asio::awaitable<void> serve_gateway(Stream& stream, HttpRequest request, uint64_t connection, State& state) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  using Ws = websocket::stream<Stream&>;
  auto& hub = gateway_hub();
  auto ws = std::make_shared<Ws>(stream);
  boost::system::error_code ec;
  // The HTTP request was already read by the caller, so it is handed over instead of being read
  // from the stream again.
  co_await ws->async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  ++hub.accepted;
  // A copy, so a configuration change during the session affects later connections and not this
  // one.
  const GatewayConfig config = hub.config;

  const auto executor = co_await asio::this_coro::executor;
  auto outbox = std::make_shared<GatewayOutbox>(executor, 1024);
  auto send = [&](std::string text) { outbox->try_send(boost::system::error_code{}, GatewayOut{GatewayOut::Text, std::move(text), 0}); };
  // The writer uses `stream`, which belongs to the caller: this function
  // returns only once the writer has finished.
  using Done = asio::experimental::channel<void(boost::system::error_code)>;
  // Room for one result, so a writer that stops long before the reader leaves its signal here and
  // finish_writer finds it at once. The completion handler also runs when the writer ends by an
  // exception.
  auto writer_done = std::make_shared<Done>(executor, 1);
  asio::co_spawn(executor, gateway_detail::write_all(ws, outbox),
                 [writer_done](std::exception_ptr) { writer_done->try_send(boost::system::error_code{}); });

  send(config.first ? *config.first
                    : Json{{"op", "hello"},
                           {"d", {{"protocol_version", config.protocol_version},
                                  {"heartbeat_interval_ms", config.heartbeat_interval_ms}}}}
                          .dump());
  bool identified = false;
  std::optional<uint64_t> user;  // once ready was sent
  for (;;) {
    // A fresh buffer each time, since async_read appends to what the buffer already holds.
    boost::beast::flat_buffer buffer;
    co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    std::string text = boost::beast::buffers_to_string(buffer.data());
    gateway_detail::record(connection, text);
    Json frame = Json::parse(text, nullptr, false);
    // Text that is no JSON object, or has no string "op", gives an empty op. It has been recorded
    // by then and does not end the session.
    std::string op = frame.is_object() && frame.contains("op") && frame["op"].is_string() ? frame["op"].get<std::string>() : "";
    if (!identified && op == "identify") {
      // Set before the token is looked at, so a second identify is not evaluated, even after
      // invalid_session or a scripted reply. In both cases the connection stays open but never
      // joins hub.sessions.
      identified = true;
      if (config.reply) {
        send(*config.reply);
        continue;
      }
      std::string token = frame["d"].value("token", "");
      auto t = state.tokens.find(token);
      if (t == state.tokens.end()) {
        send(Json{{"op", "invalid_session"}, {"d", {{"reason", "Token ungültig"}}}}.dump());
        continue;
      }
      send(Json{{"op", "ready"}, {"d", {{"user", t->second}, {"snapshot", snapshot_for(state, t->second)}}}}.dump());
      // Listed after ready is queued, so no dispatch can get ahead of the snapshot in the outbox.
      hub.sessions.push_back(LiveSession{outbox, t->second, connection});
      user = t->second;
    } else if (op == "heartbeat" && config.ack && !config.silent) {
      send(R"({"op":"heartbeat_ack"})");
    } else if (user) {
      // After ready, whatever the branches above did not take arrives here, including a repeated
      // identify and heartbeats that the configuration leaves unanswered.
      voice_gateway_message(connection, *user, op, frame.is_object() ? frame.value("d", Json()) : Json());
    }
  }
  voice_session_closed(connection);
  // Must precede finish_writer: once unlisted, the session gets no new items from gateway_send
  // behind the End marker. For a connection that never reached ready this removes nothing.
  hub.sessions.remove_if([&](const LiveSession& s) { return s.outbox == outbox; });
  co_await gateway_detail::finish_writer(*ws, *outbox, *writer_done);
}

}  // namespace orvanta::testserver
