// Two headless members of one voice channel on the test server, each with
// the audio components its voice session would hold: the send pipeline
// sealing its captured frames, a tap feeding received audio into its jitter
// buffers and Pongs into its round-trip ring, and a playback mix.
#pragma once

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "client/voice/audio_pipeline.hpp"
#include "client/voice/playback.hpp"
#include "client/voice/tests/voice_audio_fixture.hpp"
#include "testkit/testserver/harness/test_server.hpp"
#include "testkit/voice_peer/voice_peer.hpp"
#include "testkit/voice_peer/voice_peer_setup.hpp"

namespace orvanta::client::testing {

namespace asio = boost::asio;
using Json = nlohmann::json;
using Peer = std::shared_ptr<testkit::VoicePeer>;

constexpr std::uint64_t kChannel = 7;

// One member's audio components, as its voice session holds them.
struct Side {
  Peer peer;
  std::optional<AudioPipeline> pipeline;
  AudioStreams streams;
  PlaybackMix mix;
  MediaCounters counters;
  LinkStats stats;
  RttRing rtt;
  TestSink sink;
  std::vector<float> heard;    // what the device played
  std::uint64_t audio_in = 0;  // audio datagrams that reached this side
  Clock::time_point base = Clock::now();

  void attach() {
    pipeline.emplace(std::move(*AudioPipeline::create(peer->participant(), {.gate = media::GateKind::level})));
    peer->tap_datagrams([this](ByteView d) {
      counters.received_bytes += d.size();
      auto parsed = parse_media_datagram(d);
      if (!parsed) return;
      if (auto* a = std::get_if<media_packet::Audio>(&*parsed)) {
        ++audio_in;
        receive_audio(streams, StreamParams{}, *a, *peer->frame_keys(), Clock::now(), base);
      } else if (auto* p = std::get_if<media_packet::Pong>(&*parsed)) {
        record_pong(rtt, *p, base, Clock::now());
      }
    });
  }
  DatagramSend sender() {
    return [p = peer](std::span<const std::uint8_t> d) { return p->send_raw(d); };
  }
  bool send(const media::Frame& frame) {
    auto r = pipeline->send_frame(frame, {}, *peer->frame_keys(), sender(), counters);
    return r && *r;
  }
};

struct Relay {
  testkit::TestServer server{{.seed = testkit::voice_server_seed(2)}};
  asio::io_context io;
  Side a, b;

  Relay() {
    a.peer = join(1);
    b.peer = join(2);
    EXPECT_TRUE(until([&] {
      return a.peer && b.peer && a.peer->in_group() && b.peer->in_group() && a.peer->group_size() == 2 &&
             b.peer->group_size() == 2 && a.peer->linked() && b.peer->linked();
    }));
    a.attach();
    b.attach();
  }
  ~Relay() {
    io.restart();
    io.poll();
  }

  Peer join(int user) {
    auto p = testkit::join_voice_peer(io, server.http_url(), user, kChannel);
    EXPECT_TRUE(p) << (p ? "" : p.error());
    return p ? *p : nullptr;
  }

  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io.restart();
      io.run_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // One 20 ms step: both sides capture a frame, their datagrams cross the
  // relay (a lost one is waited for no longer than 30 ms), and both sides
  // play one frame into their sinks.
  void step(const media::Frame& from_a, const media::Frame& from_b) {
    const auto seen_a = a.audio_in, seen_b = b.audio_in;
    const bool sent_a = a.send(from_a), sent_b = b.send(from_b);
    until([&] { return (!sent_a || b.audio_in > seen_b) && (!sent_b || a.audio_in > seen_a); },
          std::chrono::milliseconds(30));
    for (Side* s : {&a, &b}) {
      std::vector<float> out(media::kFrameSamples);
      mix_frame(s->streams, s->mix, {kNoVolumes}, s->counters, out, Clock::now());
      {
        std::lock_guard lock(s->sink.shared.mutex);
        media::push_playback(s->sink.shared.sink, out);
      }
      auto played = s->sink.take(media::kFrameSamples);
      s->heard.insert(s->heard.end(), played.begin(), played.end());
    }
  }

  inline static const std::map<UserId, float> kNoVolumes;
};

}  // namespace orvanta::client::testing
