// The gateway task, the same for every kind of connection.
#include "sdk/gateway/connection.hpp"

namespace orvanta::gateway::detail {

namespace {

// However the task ends, the connection and the reader go with it, and both
// queue ends the task holds: senders fail from now on (what they queued is
// dropped), and the owner receives what is queued, then the end.
struct QueueEnds {
  std::shared_ptr<GatewayLink> link;
  std::shared_ptr<Inbox> inbox;
  std::shared_ptr<OutgoingChannel> outgoing;
  std::shared_ptr<EventChannel> events;
  std::shared_ptr<std::atomic<bool>> events_ended;
  ~QueueEnds() {
    shut(*inbox);  // a reader waiting to hand over a frame ends too
    shut(*outgoing);
    // Nothing is queued any more. An empty queue can be closed at once (a
    // waiting receiver wakes up); otherwise the receiver sees the flag once
    // it has taken the rest.
    events_ended->store(true);
    if (!events->ready()) events->close();
    link->close_transport();
  }
};

// Queues one event; false when the owner's end is gone (the task ends).
asio::awaitable<bool> queue_event(EventChannel& events, GatewayEvent&& e) {
  auto [ec] = co_await events.async_send(error_code{}, std::move(e), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// A text frame: dispatches, resyncs and voice events go to the owner (a
// dispatch also moves the sequence number on); what the owner has no use for
// is only logged. False when the owner's end is gone.
asio::awaitable<bool> take_text(EventChannel& events, const std::string& text, std::optional<std::uint64_t>& last_seq) {
  auto decoded = decode_server_message(text);
  if (!decoded) {
    debug_line("Gateway: unlesbare Nachricht: " + decoded.error());
    co_return true;
  }
  ServerMessage& m = *decoded;
  std::optional<GatewayEvent> event;
  if (auto* d = std::get_if<server_message::Dispatch>(&m)) {
    last_seq = d->seq;
    event.emplace(gateway_event::Dispatch{d->seq, std::move(d->event)});
  } else if (auto* r = std::get_if<server_message::Resync>(&m)) {
    event.emplace(gateway_event::Resync{std::move(r->snapshot)});
  } else if (auto* v = std::get_if<VoiceEvent>(&m)) {
    event.emplace(gateway_event::Voice{std::move(*v)});
  }
  if (event) {
    const bool queued = co_await queue_event(events, std::move(*event));
    co_return queued;
  }
  if (auto* s = std::get_if<server_message::InvalidSession>(&m)) {
    debug_line("Gateway: Sitzung beendet: " + s->reason);
  } else if (std::holds_alternative<server_message::Hello>(m) || std::holds_alternative<server_message::Ready>(m)) {
    debug_line("Gateway: unerwartet " + server_message_text(m));
  }
  co_return true;
}

// How a frame that is not text ends the connection; nothing for a frame that
// does not.
std::optional<gateway_event::Closed> closing_frame(Incoming& incoming) {
  switch (incoming.kind) {
    case Incoming::Kind::Close: return gateway_event::Closed{incoming.code, std::move(incoming.text)};
    case Incoming::Kind::Error: return gateway_event::Closed{std::nullopt, std::move(incoming.text)};
    case Incoming::Kind::End: return gateway_event::Closed{std::nullopt, "Verbindung getrennt"};
    case Incoming::Kind::Other:
    case Incoming::Kind::Text: break;
  }
  return std::nullopt;
}

enum class Source { Deadline, Outgoing, Tick, Frame };

// What one pass serves, with the message or frame taken for it.
struct Ready {
  std::optional<Source> source;
  std::optional<ClientMessage> message;
  std::optional<Incoming> incoming;
};

// The first source that is ready now, looking from a random one on so that
// none is starved by another that is always ready. A frame kept from the
// last wait comes before the inbox.
Ready pick_ready(std::minstd_rand& rng, Clock::time_point deadline, Clock::time_point next_tick,
                 OutgoingChannel& outgoing, Inbox& inbox, std::optional<Incoming>& stashed) {
  Ready ready;
  const int start = static_cast<int>(rng() % 4);
  for (int k = 0; k < 4 && !ready.source; ++k) {
    auto s = static_cast<Source>((start + k) % 4);
    auto now = Clock::now();
    switch (s) {
      case Source::Deadline:
        if (now >= deadline) ready.source = s;
        break;
      case Source::Outgoing:
        outgoing.try_receive([&](error_code ec, ClientMessage m) {
          if (!ec) ready.message = std::move(m);
        });
        if (ready.message) ready.source = s;
        break;
      case Source::Tick:
        if (now >= next_tick) ready.source = s;
        break;
      case Source::Frame:
        if (stashed) {
          ready.incoming = std::move(stashed);
          stashed.reset();
        } else {
          inbox.try_receive([&](error_code ec, Incoming i) {
            if (!ec) ready.incoming = std::move(i);
          });
        }
        if (ready.incoming) ready.source = s;
        break;
    }
  }
  return ready;
}

}  // namespace

asio::awaitable<void> run_gateway(std::shared_ptr<GatewayLink> link, std::chrono::milliseconds interval,
                                  std::shared_ptr<EventChannel> events, std::shared_ptr<OutgoingChannel> outgoing,
                                  std::shared_ptr<asio::steady_timer> doorbell,
                                  std::shared_ptr<std::atomic<bool>> events_ended,
                                  std::shared_ptr<std::atomic<std::size_t>> unwritten,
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

  QueueEnds ends{link, inbox, outgoing, events, events_ended};

  try {
    for (;;) {
      // A silent stretch counts from the last frame of any kind, pings and
      // pongs included.
      const Clock::time_point last_control = link->last_control();
      if (last_control != Clock::time_point::min() && last_control + ack_timeout > deadline)
        deadline = last_control + ack_timeout;

      Ready ready = pick_ready(rng, deadline, next_tick, *outgoing, *inbox, stashed_incoming);
      if (!ready.source) {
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
      switch (*ready.source) {
        case Source::Deadline:
          closed = gateway_event::Closed{std::nullopt, "Server antwortet nicht"};
          break;
        case Source::Outgoing: {
          auto sent = co_await link->send(*ready.message);
          --*unwritten;
          if (!sent) closed = link->write_failed(sent.error());
          break;
        }
        case Source::Tick: {
          next_tick += interval;
          const ClientMessage beat = client_message::Heartbeat{last_seq};
          auto sent = co_await link->send(beat);
          if (!sent) closed = link->write_failed(sent.error());
          break;
        }
        case Source::Frame: {
          deadline = Clock::now() + ack_timeout;
          if (ready.incoming->kind != Incoming::Kind::Text) {
            closed = closing_frame(*ready.incoming);
            break;
          }
          const bool queued = co_await take_text(*events, ready.incoming->text, last_seq);
          if (!queued) co_return;  // the owner's end is gone: end at once, silently
          // While the owner kept its queue full nothing was read: that
          // stretch is ours, not the server's silence.
          deadline = std::max(deadline, Clock::now() + ack_timeout);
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
    co_await queue_event(*events, std::move(last));
  }
}

}  // namespace orvanta::gateway::detail
