// The gateway task, the same for every kind of connection.
#include "sdk/gateway/connection.hpp"

namespace orvanta::gateway::detail {

asio::awaitable<void> run_gateway(std::shared_ptr<GatewayLink> link, std::chrono::milliseconds interval,
                                  std::shared_ptr<EventChannel> events, std::shared_ptr<OutgoingChannel> outgoing,
                                  std::shared_ptr<asio::steady_timer> doorbell,
                                  std::shared_ptr<std::atomic<bool>> events_ended,
                                  std::shared_ptr<GatewayTask::State> task) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto inbox = std::make_shared<Inbox>(ex, 0);
  link->start_reader(ex, inbox);

  const auto ack_timeout = 2 * interval;
  auto deadline = Clock::now() + ack_timeout;
  auto next_tick = Clock::now() + interval;  // the timer's first tick is due at once and awaited first
  std::optional<std::uint64_t> last_seq;
  std::optional<gateway_event::Closed> closed;
  asio::steady_timer deadline_timer(ex), tick_timer(ex);
  std::minstd_rand rng(std::random_device{}());
  std::optional<Incoming> stashed_incoming;

  // However the task ends, the connection and the reader go with it, and both
  // queue ends the task holds: senders fail from now on (what they queued is
  // dropped), and the owner receives what is queued, then the end.
  struct Dropper {
    std::shared_ptr<GatewayLink> link;
    std::shared_ptr<Inbox> inbox;
    std::shared_ptr<OutgoingChannel> outgoing;
    std::shared_ptr<EventChannel> events;
    std::shared_ptr<std::atomic<bool>> events_ended;
    ~Dropper() {
      shut(*inbox);  // a reader waiting to hand over a frame ends too
      shut(*outgoing);
      // Nothing is queued any more. An empty queue can be closed at once (a
      // waiting receiver wakes up); otherwise the receiver sees the flag once
      // it has taken the rest.
      events_ended->store(true);
      if (!events->ready()) events->close();
      link->close_transport();
    }
  } dropper{link, inbox, outgoing, events, events_ended};

  // Queues one event; false when the owner's end is gone (the task ends).
  auto queue = [&events](GatewayEvent&& e) -> asio::awaitable<bool> {
    auto [ec] = co_await events->async_send(error_code{}, std::move(e), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  };

  try {
    for (;;) {
      // A silent stretch counts from the last frame of any kind, pings and
      // pongs included.
      const Clock::time_point last_control = link->last_control();
      if (last_control != Clock::time_point::min() && last_control + ack_timeout > deadline)
        deadline = last_control + ack_timeout;

      enum Source { Deadline, Outgoing, Tick, Frame };
      std::optional<Source> picked;
      std::optional<ClientMessage> message;
      std::optional<Incoming> incoming;
      const int start = static_cast<int>(rng() % 4);
      for (int k = 0; k < 4 && !picked; ++k) {
        auto s = static_cast<Source>((start + k) % 4);
        auto now = Clock::now();
        switch (s) {
          case Deadline:
            if (now >= deadline) picked = s;
            break;
          case Outgoing:
            outgoing->try_receive([&](error_code ec, ClientMessage m) {
              if (!ec) message = std::move(m);
            });
            if (message) picked = s;
            break;
          case Tick:
            if (now >= next_tick) picked = s;
            break;
          case Frame:
            if (stashed_incoming) {
              incoming = std::move(stashed_incoming);
              stashed_incoming.reset();
            } else {
              inbox->try_receive([&](error_code ec, Incoming i) {
                if (!ec) incoming = std::move(i);
              });
            }
            if (incoming) picked = s;
            break;
        }
      }
      if (!picked) {
        // Wait for whichever source becomes ready. A queue item that arrives
        // in the same moment as the winner is kept for the next pass, never
        // lost with the cancelled wait.
        deadline_timer.expires_at(deadline);
        tick_timer.expires_at(next_tick);
        //
        // The outgoing queue is only ever polled: a receive that is cancelled
        // on a buffered channel leaves it refusing `try_send` and taking
        // `send` only hand to hand, so its capacity would be lost after the
        // first pass. Senders ring the doorbell instead, after every message;
        // a ring while no wait is pending is harmless, since each pass polls
        // the queue before it waits. Without senders it is never rung.
        doorbell->expires_at(Clock::time_point::max());
        auto [order, ec_d, ec_b, ec_t, ec_f, i_f] =
            co_await asio::experimental::make_parallel_group(deadline_timer.async_wait(asio::deferred),
                                                             doorbell->async_wait(asio::deferred),
                                                             tick_timer.async_wait(asio::deferred),
                                                             inbox->async_receive(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (!ec_f) stashed_incoming = std::move(i_f);
        if (task->aborted) co_return;
        continue;  // the next pass picks among what is ready now
      }
      switch (*picked) {
        case Deadline:
          closed = gateway_event::Closed{std::nullopt, "Server antwortet nicht"};
          break;
        case Outgoing: {
          auto sent = co_await link->send(*message);
          if (!sent) closed = link->write_failed(sent.error());
          break;
        }
        case Tick: {
          next_tick += interval;
          const ClientMessage beat = client_message::Heartbeat{last_seq};
          auto sent = co_await link->send(beat);
          if (!sent) closed = link->write_failed(sent.error());
          break;
        }
        case Frame: {
          deadline = Clock::now() + ack_timeout;
          switch (incoming->kind) {
            case Incoming::Kind::Other:
              break;
            case Incoming::Kind::Close:
              closed = gateway_event::Closed{incoming->code, std::move(incoming->text)};
              break;
            case Incoming::Kind::Error:
              closed = gateway_event::Closed{std::nullopt, std::move(incoming->text)};
              break;
            case Incoming::Kind::End:
              closed = gateway_event::Closed{std::nullopt, "Verbindung getrennt"};
              break;
            case Incoming::Kind::Text: {
              auto decoded = decode_server_message(incoming->text);
              if (!decoded) {
                debug_line("Gateway: unlesbare Nachricht: " + decoded.error());
                break;
              }
              ServerMessage& m = *decoded;
              bool ok = true;
              std::optional<GatewayEvent> event;
              if (auto* d = std::get_if<server_message::Dispatch>(&m)) {
                last_seq = d->seq;
                event.emplace(gateway_event::Dispatch{d->seq, std::move(d->event)});
              } else if (auto* r = std::get_if<server_message::Resync>(&m)) {
                event.emplace(gateway_event::Resync{std::move(r->snapshot)});
              } else if (auto* v = std::get_if<VoiceEvent>(&m)) {
                event.emplace(gateway_event::Voice{std::move(*v)});
              }
              if (event) ok = co_await queue(std::move(*event)); else if (auto* s = std::get_if<server_message::InvalidSession>(&m)) {
                debug_line("Gateway: Sitzung beendet: " + s->reason);
              } else if (std::holds_alternative<server_message::Hello>(m) ||
                         std::holds_alternative<server_message::Ready>(m)) {
                debug_line("Gateway: unerwartet " + server_message_text(m));
              }
              if (!ok) co_return;  // the owner's end is gone: end at once, silently
              break;
            }
          }
          break;
        }
      }
      if (closed) break;
    }
  } catch (const boost::system::system_error&) {
    co_return;  // aborted while waiting: no last event
  }

  if (!task->aborted) {
    GatewayEvent last = std::move(*closed);
    co_await queue(std::move(last));
  }
}

}  // namespace orvanta::gateway::detail
