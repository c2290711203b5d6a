// The UDP receive task and the handling of queued datagrams, on sockets of
// the loopback interface.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <functional>

#include "client/voice/link.hpp"
#include "client/voice_manager/manager.hpp"

namespace orvanta::client {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

const udp::endpoint kLoopback(asio::ip::make_address("127.0.0.1"), 0);

struct Link {
  explicit Link(std::size_t capacity = kMaxQueuedDatagrams)
      : relay(io, kLoopback), client(std::make_shared<udp::socket>(io, kLoopback)) {
    client->connect(relay.local_endpoint());
    auto [a_tx, a_rx] = make_queue<Datagram>(capacity);
    auto [o_tx, o_rx] = make_queue<Datagram>(capacity);
    audio = std::move(a_rx);
    other = std::move(o_rx);
    asio::co_spawn(io, udp_receive_task(client, a_tx, o_tx, task, [this] { ++wakes; }), asio::detached);
  }
  void from_relay(const std::vector<std::uint8_t>& d) { relay.send_to(asio::buffer(d), client->local_endpoint()); }
  bool until(const std::function<bool()>& done) {
    const auto limit = Clock::now() + 5s;
    while (!done()) {
      if (Clock::now() > limit) return false;
      io.run_for(1ms);
    }
    return true;
  }

  asio::io_context io;
  udp::socket relay;
  std::shared_ptr<udp::socket> client;
  std::shared_ptr<ReceiveTaskState> task = std::make_shared<ReceiveTaskState>();
  DatagramReceiver audio, other;
  int wakes = 0;
};

TEST(VoiceLink, DatagramsAreSortedIntoTwoQueues) {
  Link l;
  const auto pong = serialize_media_datagram(media_packet::Pong{1, 2});
  const auto ping = serialize_media_datagram(media_packet::Ping{1, 2});
  const std::vector<std::uint8_t> garbage = {0xFF, 0x00};
  l.from_relay(pong);
  l.from_relay(ping);
  l.from_relay(garbage);
  std::vector<Datagram> audio, other;
  ASSERT_TRUE(l.until([&] {
    while (auto d = l.audio.try_receive()) audio.push_back(*d);
    while (auto d = l.other.try_receive()) other.push_back(*d);
    return audio.size() + other.size() == 3;
  }));
  EXPECT_EQ(audio, std::vector<Datagram>{pong});
  EXPECT_EQ(other, (std::vector<Datagram>{ping, garbage}));
}

// A session that falls behind: what arrives while a queue is full is dropped
// and counted, reception goes on, and the queue takes datagrams again once
// it was drained.
TEST(VoiceLink, DatagramsBeyondAQueuesCapacityAreDroppedAndCounted) {
  Link l(4);
  std::vector<Datagram> sent;
  for (std::uint32_t k = 1; k <= 10; ++k) {
    sent.push_back(serialize_media_datagram(media_packet::Pong{k, k}));
    l.from_relay(sent.back());
  }
  ASSERT_TRUE(l.until([&] { return l.audio.dropped() == 6; }));
  std::vector<Datagram> got;
  while (auto d = l.audio.try_receive()) got.push_back(*d);
  EXPECT_EQ(got, std::vector<Datagram>(sent.begin(), sent.begin() + 4));
  EXPECT_FALSE(l.task->ended);

  l.from_relay(sent.back());
  std::optional<Datagram> later;
  ASSERT_TRUE(l.until([&] { return (later = l.audio.try_receive()).has_value(); }));
  EXPECT_EQ(*later, sent.back());
  EXPECT_EQ(l.audio.dropped(), 6u);
}

// The sender the audio engine keeps for its failure report does not keep the
// session's command queue open.
TEST(VoiceQueue, AWeakSenderPushesOnlyWhileAStrongOneLives) {
  auto [tx, rx] = make_queue<int>();
  auto weak = tx.weak();
  EXPECT_TRUE(weak.push(1));
  EXPECT_FALSE(rx.closed());
  { auto gone = std::move(tx); }
  EXPECT_FALSE(weak.push(2));
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_TRUE(rx.closed());
}

// A session's command queue holds at most kMaxQueuedVideoFrames video
// frames, the newest; every other command is kept, in order, whatever the
// number of frames around it.
TEST(VoiceQueue, VideoFramesBeyondTheCapMakeWayForNewerOnesAndNoOtherCommandIsDropped) {
  auto [tx, rx] = make_voice_command_queue();
  auto frame = [](std::uint32_t ts) {
    return voice_command::VideoFrame{capture::VideoSource::screen, capture::VideoFrame{"H264", {1}, ts, 2, 2}};
  };
  const std::uint32_t frames = kMaxQueuedVideoFrames + 12;
  for (std::uint32_t k = 0; k < frames; ++k) {
    ASSERT_TRUE(tx.push(frame(k)));
    if (k % 5 == 0) ASSERT_TRUE(tx.push(voice_command::Volumes{{{UserId{k}, 0.5f}}}));
  }
  EXPECT_EQ(rx.dropped(), 12u);
  std::vector<std::uint32_t> timestamps, volumes;
  while (auto c = rx.try_receive()) {
    if (auto* f = std::get_if<voice_command::VideoFrame>(&*c)) timestamps.push_back(f->frame.timestamp);
    if (auto* v = std::get_if<voice_command::Volumes>(&*c)) volumes.push_back(static_cast<std::uint32_t>(v->volumes.begin()->first.value));
  }
  EXPECT_EQ(volumes, (std::vector<std::uint32_t>{0, 5, 10, 15}));
  std::vector<std::uint32_t> newest;
  for (std::uint32_t k = 12; k < frames; ++k) newest.push_back(k);
  EXPECT_EQ(timestamps, newest);
  // Taken frames free their places.
  for (std::uint32_t k = 0; k < kMaxQueuedVideoFrames; ++k) ASSERT_TRUE(tx.push(frame(k)));
  EXPECT_EQ(rx.dropped(), 12u);
}

TEST(VoiceLink, ARefusedReceiveWhileTheRelayRestartsDoesNotEndReception) {
  Link l;
  const auto port = l.relay.local_endpoint().port();
  l.relay.close();
  // The relay's port is closed: the send draws a "port unreachable", which
  // the next receive reports.
  l.client->send(asio::buffer(serialize_media_datagram(media_packet::Ping{1, 2})));
  l.io.run_for(50ms);
  EXPECT_FALSE(l.task->ended);
  udp::socket back(l.io, udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  const auto pong = serialize_media_datagram(media_packet::Pong{3, 4});
  back.send_to(asio::buffer(pong), l.client->local_endpoint());
  std::optional<Datagram> got;
  ASSERT_TRUE(l.until([&] { return (got = l.audio.try_receive()).has_value(); }));
  EXPECT_EQ(*got, pong);
  EXPECT_FALSE(l.task->ended);
}

TEST(VoiceLink, AnyOtherReceiveErrorEndsTheTaskWithItsText) {
  Link l;
  l.client->close();  // as a socket failure would
  ASSERT_TRUE(l.until([&] { return l.task->ended; }));
  ASSERT_TRUE(l.task->failure);
  EXPECT_FALSE(l.task->failure->empty());
  EXPECT_EQ(l.wakes, 1);

  // Closed by the session itself: no failure to report.
  Link m;
  m.task->aborted = true;
  m.client->close();
  ASSERT_TRUE(m.until([&] { return m.task->ended; }));
  EXPECT_FALSE(m.task->failure);
}

TEST(VoiceLink, TheTaskEndsWhenTheSessionIsGone) {
  Link l;
  l.audio = DatagramReceiver{};
  l.from_relay(serialize_media_datagram(media_packet::Pong{1, 2}));
  ASSERT_TRUE(l.until([&] { return l.task->ended; }));
  EXPECT_FALSE(l.task->failure);
}

TEST(VoiceLink, ResetKinds) {
  EXPECT_TRUE(is_connection_reset(asio::error::connection_refused));
  EXPECT_TRUE(is_connection_reset(asio::error::connection_reset));
  EXPECT_FALSE(is_connection_reset(asio::error::operation_aborted));
  EXPECT_FALSE(is_connection_reset(asio::error::bad_descriptor));
}

TEST(VoiceLink, QueuedDatagramsAreCountedAndRouted) {
  VoiceSessionState s(1, UserId{42}, ChannelId{5}, 0, Clock::now());
  std::vector<capture::VideoSource> asked;
  s.keyframe = [&](capture::VideoSource source) { asked.push_back(source); };
  const Datagram garbage = {0xFF, 0x01, 0x02};
  handle_media_datagram(s, garbage, Clock::now());
  for (std::uint8_t source : {1, 2, 3}) {
    handle_media_datagram(s, serialize_media_datagram(media_packet::KeyframeRequest{9, source}), Clock::now());
  }
  EXPECT_EQ(asked, (std::vector<capture::VideoSource>{capture::VideoSource::screen, capture::VideoSource::camera}));
  // Audio outside a voice group is dropped; every datagram counts.
  const auto audio = serialize_media_datagram(media_packet::Audio{7, 1, 960, 0, {}, {}});
  handle_media_datagram(s, audio, Clock::now());
  EXPECT_TRUE(s.media.streams.empty());
  EXPECT_EQ(s.media.counters.received_bytes, garbage.size() + 3 * 6 + audio.size());
  // A pong from the future has no round trip.
  handle_media_datagram(s, serialize_media_datagram(media_packet::Pong{1, 3'600'000'000ull}), Clock::now());
  EXPECT_TRUE(s.media.rtt.samples().empty());
}

}  // namespace
}  // namespace orvanta::client
