// A headless member of a voice channel for tests: it opens the gateway of a
// server with a bearer token, joins a voice channel, takes part in the
// channel's voice group (creating it, or sending its key package and joining
// from the welcome; adding and removing members when it is the committer;
// following the other commits), opens the UDP link to the media relay, and
// sends and receives encrypted audio and video frames.
//
// Everything runs on the executor the peer was joined on; its accessors and
// operations must be used from that executor's thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "e2ee/voice/voice_group.hpp"
#include "sdk/gateway/gateway.hpp"
#include "sdk/voice/media_packet.hpp"
#include "sdk/voice/video_assembly.hpp"

namespace orvanta::testkit {

struct VoicePeerOptions {
  std::string base_url;  // http://host:port[/base]
  std::string token;
  std::uint64_t channel = 0;
  bool self_muted = false;
  bool self_deafened = false;
};

// One frame that opened: whose it is (the sender's credential), on which
// stream, and what it held.
struct ReceivedMedia {
  std::uint64_t user = 0;
  std::uint32_t stream = 0;
  std::uint8_t source = 0;  // 0 audio, 1 screen, 2 camera
  std::uint32_t number = 0;  // audio: the sequence; video: the frame id
  std::uint64_t epoch = 0;
  e2ee::Bytes payload;
};

struct PeerCounters {
  std::uint64_t datagrams = 0;          // received on the link
  std::uint64_t unreadable = 0;         // did not parse
  std::uint64_t undecryptable = 0;      // audio or video that did not open
  std::uint64_t pongs = 0;
  std::uint64_t keyframe_requests = 0;  // received, through the relay or the gateway
  std::uint64_t keyframes_asked = 0;    // sent, for frames that could not be put together
};

class VoicePeer : public std::enable_shared_from_this<VoicePeer> {
 public:
  // Opens the gateway and sends join_voice; the peer then follows the
  // server's voice events by itself.
  static boost::asio::awaitable<Result<std::shared_ptr<VoicePeer>, std::string>> join(VoicePeerOptions options);
  ~VoicePeer();

  std::uint64_t user() const { return user_; }
  std::uint32_t participant() const { return participant_; }
  // The UDP link is open.
  bool linked() const { return socket_ != nullptr; }
  bool in_group() const { return group_ && group_->group && group_->keys.current(); }
  std::uint64_t epoch() const;
  std::size_t group_size() const;
  // The group's epoch authenticator: equal on members that agree on the epoch.
  e2ee::Bytes group_code() const;
  // Why the peer stopped taking part (as the voice session would end).
  const std::optional<std::string>& failure() const { return failure_; }
  const std::vector<ReceivedMedia>& received() const { return received_; }
  const PeerCounters& counters() const { return counters_; }

  // One audio frame: the 12-byte header authenticated, the payload
  // encrypted with the current frame keys.
  boost::asio::awaitable<Result<void, std::string>> send_audio(e2ee::BytesView opus, bool last_in_spurt = false);
  // One video frame, encrypted and cut into fragments.
  boost::asio::awaitable<Result<void, std::string>> send_video(std::uint8_t source, e2ee::BytesView frame,
                                                               bool keyframe);
  boost::asio::awaitable<void> send_ping();
  // For tests that seal and open frames with components of their own: the
  // group's frame keys (null outside the group), a datagram sent as it is
  // without waiting (false without a link or when the socket refused it),
  // and a tap that sees every received datagram before the peer handles it.
  e2ee::voice::FrameKeyRing* frame_keys() { return in_group() ? &group_->keys : nullptr; }
  bool send_raw(ByteView datagram);
  void tap_datagrams(std::function<void(ByteView)> tap) { observer_ = std::move(tap); }
  boost::asio::awaitable<void> request_keyframe(std::uint32_t stream, std::uint8_t source);
  // For tests that put components of their own on the peer's link: every
  // datagram received goes to the tap first, and the peer handles only those
  // the tap did not take (a frame opens once: the replay window refuses a
  // second decryption). Raw datagrams go out as they are.
  void set_datagram_tap(std::function<bool(ByteView datagram)> tap) { tap_ = std::move(tap); }
  boost::asio::awaitable<void> send_raw(std::vector<std::uint8_t> datagram);
  // The peer's voice group, null before it has one.
  e2ee::voice::VoiceGroupSession* group() { return group_ ? &*group_ : nullptr; }

  // Announces the peer's own screen share and camera in its voice state,
  // so that clients show and watch them.
  boost::asio::awaitable<void> set_video_state(bool streaming, bool camera);
  // Sends leave_voice and closes the link; the gateway stays open.
  boost::asio::awaitable<void> leave();
  // Drops the gateway and the link at once.
  void close();

 private:
  VoicePeer() = default;
  boost::asio::awaitable<void> follow_events();
  boost::asio::awaitable<void> receive_media(std::shared_ptr<boost::asio::ip::udp::socket> socket);
  boost::asio::awaitable<void> handle(const VoiceEvent& event);
  boost::asio::awaitable<void> send(gateway::ClientMessage message);
  void handle_datagram(const std::uint8_t* data, std::size_t size);
  void fail(std::string why);
  // Closes the link and forgets the group.
  void drop_media();
  boost::asio::awaitable<void> send_datagram(std::vector<std::uint8_t> datagram);

  VoicePeerOptions options_;
  gateway::GatewaySession session_;
  std::uint64_t user_ = 0;
  std::uint64_t joined_ = 0;
  std::uint32_t participant_ = 0;
  std::optional<e2ee::voice::VoiceIdentity> pending_;
  std::optional<e2ee::voice::VoiceGroupSession> group_;
  std::shared_ptr<boost::asio::ip::udp::socket> socket_;
  std::optional<std::string> failure_;
  std::vector<ReceivedMedia> received_;
  PeerCounters counters_;
  VideoAssembler assembler_;
  std::uint16_t audio_sequence_ = 0;
  std::uint32_t audio_timestamp_ = 0;
  std::map<std::uint8_t, std::uint32_t> frame_ids_;  // next frame id by source
  std::uint32_t ping_counter_ = 0;
  std::array<std::uint8_t, kMaxDatagramSize> out_{};
  std::function<void(ByteView)> observer_;  // sees every datagram the peer handles
  std::function<bool(ByteView)> tap_;       // may take a datagram before the peer handles it
};

}  // namespace orvanta::testkit
