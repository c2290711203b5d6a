// The whole working state of one voice session, owned by its task: the
// settings the user steers, the signalling state towards the server (the
// relay's address and ticket, the voice group), and the media part that a
// channel move puts back to its start (the UDP link, the audio streams, the
// figures of the link).
#pragma once

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/voice/audio_pipeline.hpp"
#include "client/voice/audio_stream.hpp"
#include "client/voice/link_stats.hpp"
#include "client/voice_manager/manager.hpp"
#include "client/voice/playback.hpp"
#include "client/voice/status.hpp"
#include "client/video/video_receive.hpp"
#include "client/video/video_send.hpp"
#include "client/video/video_types.hpp"
#include "e2ee/voice/voice_group.hpp"
#include "media/engine.hpp"
#include "sdk/gateway/gateway.hpp"
#include "sdk/voice/media_link.hpp"

namespace orvanta::client {

// Where the relay is and how to present oneself to it, from the voice ready.
struct SfuInfo {
  std::string sfu;
  ChannelId channel;
  std::array<std::uint8_t, kTicketSize> ticket{};
  std::uint32_t participant = 0;
};

// The self state as last sent to the server.
struct SelfState {
  bool muted = false;
  bool deafened = false;
  bool stream = false;
  bool video = false;
};

using StatusSink = std::function<void(const VoiceStatus&)>;

using DatagramSender = QueueSender<Datagram>;
using DatagramReceiver = QueueReceiver<Datagram>;

// What the UDP receive task tells the session: that it ended, and why when
// the socket failed. Only the session's strand touches it.
struct ReceiveTaskState {
  bool aborted = false;  // the session closed the socket itself
  bool ended = false;
  std::optional<std::string> failure;  // the system's text of the receive error
};

// The part of the session that starts afresh with every channel.
struct VoiceMedia {
  explicit VoiceMedia(Clock::time_point now) : receive_base(now), ping{now, 0} {}

  std::shared_ptr<boost::asio::ip::udp::socket> socket;
  std::shared_ptr<ReceiveTaskState> receive_task;
  std::optional<AudioPipeline> pipeline;
  AudioStreams streams;
  Clock::time_point receive_base;
  StreamParams params;
  PlaybackMix mix;
  bool transmitting = false;  // the last captured frame produced datagrams
  VideoSenders video_senders;
  VideoStreams video_streams;
  VideoPacer video_pacer;
  MediaCounters counters;
  RttRing rtt;
  PingClock ping;
  LinkStats stats;
};

struct VoiceSessionState {
  VoiceSessionState(InstanceId instance, UserId me, ChannelId channel, std::uint64_t generation,
                    Clock::time_point now)
      : instance(instance), own_user(me), channel(channel), generation(generation), media(now) {}

  // Settings and identity.
  InstanceId instance = 0;
  UserId own_user;
  ChannelId channel;
  std::optional<ChannelId> joined_channel;
  VoiceMode mode = VoiceMode::VoiceActivity;
  float threshold = -45.0f;  // clamped
  bool noise_suppression = true;
  bool auto_gain = true;
  bool muted = false;
  bool deafened = false;
  bool muted_before_deafen = false;
  bool push_to_talk = false;
  bool screen = false;
  bool camera = false;
  std::map<UserId, float> volumes;
  std::set<std::pair<UserId, VideoSource>> watched;
  gateway::OutgoingSender gateway;
  std::shared_ptr<media::SharedPlaybackSink> playback;
  KeyframeCallback keyframe;
  StatusSink status_sink;
  VideoSink video_sink;
  std::uint64_t generation = 0;

  // Signalling.
  SelfState last_sent;
  std::optional<SfuInfo> sfu;
  std::optional<e2ee::voice::VoiceIdentity> pending_join;
  std::optional<e2ee::voice::VoiceGroupSession> group;

  VoiceMedia media;
  StatusReporter status;
};

}  // namespace orvanta::client
