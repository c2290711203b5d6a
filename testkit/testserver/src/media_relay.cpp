// The fake media relay: one UDP socket on 127.0.0.1. A Hello with a ticket
// from a voice `ready` binds the sender's address to that participant and is
// answered with a Welcome; afterwards the participant's Pings are echoed as
// Pongs, its audio and video go to the other members of its channel, and its
// keyframe requests to the owner of the stream they name. Datagrams of
// unknown senders, with another participant's stream id, longer than 1200
// bytes or of unknown types are counted and dropped.
#include "testkit/testserver/src/voice.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <iostream>
#include <memory>
#include <random>
#include <vector>

namespace orvanta::testserver {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr std::size_t kMaxDatagram = 1200;
// A reordered copy waits for the next copy to the same member and follows
// it; when none comes within this time it goes alone.
constexpr auto kReorderHold = std::chrono::milliseconds(200);

uint32_t read_u32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

struct Relay {
  explicit Relay(asio::io_context& io) : socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  udp::socket socket;
  std::map<uint32_t, udp::endpoint> endpoints;  // participant -> bound address
  std::mt19937 rng;
  std::optional<uint32_t> seeded_with;

  double draw() {
    const uint32_t seed = voice_hub().config.seed;
    if (seeded_with != seed) {
      rng.seed(seed);
      seeded_with = seed;
    }
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  }

  void send(std::shared_ptr<std::vector<uint8_t>> data, udp::endpoint to,
            std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    if (delay.count() == 0) {
      socket.async_send_to(asio::buffer(*data), to, [data](boost::system::error_code, std::size_t) {});
      return;
    }
    auto timer = std::make_shared<asio::steady_timer>(socket.get_executor(), delay);
    timer->async_wait([this, timer, data, to](boost::system::error_code ec) {
      if (!ec) send(data, to);
    });
  }

  // A copy of a member's media to another member, through the impairments.
  void forward(const std::shared_ptr<std::vector<uint8_t>>& data, udp::endpoint to) {
    auto& hub = voice_hub();
    if (hub.config.loss > 0 && draw() < hub.config.loss) {
      ++hub.counters.lost;
      return;
    }
    ++hub.counters.forwarded;
    const auto delay = std::chrono::milliseconds(hub.config.delay_ms);
    if (hub.config.reorder > 0 && !held.contains(to) && draw() < hub.config.reorder) {
      ++hub.counters.reordered;
      held[to] = data;
      auto timer = std::make_shared<asio::steady_timer>(socket.get_executor(), kReorderHold);
      timer->async_wait([this, timer, data, to, delay](boost::system::error_code ec) {
        auto it = held.find(to);
        if (ec || it == held.end() || it->second != data) return;
        held.erase(it);
        send(data, to, delay);
      });
      return;
    }
    send(data, to, delay);
    if (auto it = held.find(to); it != held.end()) {
      send(it->second, to, delay);
      held.erase(it);
    }
  }

  std::map<udp::endpoint, std::shared_ptr<std::vector<uint8_t>>> held;  // reordered copies by receiver
};

struct Found {
  uint64_t channel = 0;
  VoiceMember* member = nullptr;
};

template <class Pred>
Found find(Pred pred) {
  for (auto& [id, ch] : voice_hub().channels)
    for (auto& m : ch.members)
      if (pred(m)) return {id, &m};
  return {};
}

void handle(Relay& relay, const uint8_t* p, std::size_t n, const udp::endpoint& from) {
  auto& c = voice_hub().counters;
  ++c.received;
  if (n == 0 || n > kMaxDatagram || (p[0] >> 6) != 1) {
    ++c.refused;
    return;
  }
  const uint8_t type = p[0] & 0x3F;
  if (type == 1) {
    if (n < 17) {
      ++c.refused;
      return;
    }
    Found f = find([&](const VoiceMember& m) { return std::equal(m.ticket.begin(), m.ticket.end(), p + 1); });
    if (!f.member) {
      ++c.bad_tickets;
      return;
    }
    ++c.hellos;
    relay.endpoints[f.member->participant] = from;
    const uint32_t id = f.member->participant;
    auto welcome = std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{
        0x42, uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)});
    relay.send(welcome, from);
    return;
  }
  Found f = find([&](const VoiceMember& m) {
    auto e = relay.endpoints.find(m.participant);
    return e != relay.endpoints.end() && e->second == from;
  });
  if (!f.member) {
    ++c.refused;
    return;
  }
  const uint32_t own = f.member->participant;
  auto data = std::make_shared<std::vector<uint8_t>>(p, p + n);
  auto others = [&](auto&& each) {
    for (auto& m : voice_hub().channels[f.channel].members) {
      if (m.participant == own) continue;
      if (auto e = relay.endpoints.find(m.participant); e != relay.endpoints.end()) each(e->second);
    }
  };
  if (type == 4 && n >= 13) {
    ++c.pings;
    (*data)[0] = 0x45;
    data->resize(13);
    relay.send(data, from);
  } else if ((type == 3 && n >= 12) || (type == 7 && n >= 19)) {
    if (read_u32(p + 1) != own) {
      ++c.refused;
      return;
    }
    ++(type == 3 ? c.audio : c.video);
    others([&](const udp::endpoint& to) { relay.forward(data, to); });
  } else if (type == 8 && n >= 6) {
    const uint32_t stream = read_u32(p + 1);
    for (auto& m : voice_hub().channels[f.channel].members)
      if (m.participant == stream && stream != own)
        if (auto e = relay.endpoints.find(stream); e != relay.endpoints.end()) {
          ++c.keyframe_requests;
          relay.send(data, e->second);
        }
  } else {
    ++c.refused;
  }
}

asio::awaitable<void> serve(std::shared_ptr<Relay> relay) {
  std::vector<uint8_t> buffer(1500);
  for (;;) {
    udp::endpoint from;
    boost::system::error_code ec;
    std::size_t n = co_await relay->socket.async_receive_from(asio::buffer(buffer), from,
                                                              asio::redirect_error(asio::use_awaitable, ec));
    // A peer's closed port reports back as an error on the next receive;
    // the relay goes on serving the others.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    handle(*relay, buffer.data(), n, from);
  }
}

}  // namespace

uint16_t start_media_relay(asio::io_context& io) {
  auto relay = std::make_shared<Relay>(io);
  voice_hub().relay_port = relay->socket.local_endpoint().port();
  asio::co_spawn(io, serve(relay), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::cerr << "testserver: media relay: " << ex.what() << "\n";
    }
  });
  return voice_hub().relay_port;
}

}  // namespace orvanta::testserver
