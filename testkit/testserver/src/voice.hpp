// Voice on the fake server: signalling on the gateway (join, ready with a
// relay ticket, key packages routed to the channel's one committer, commits
// and welcomes passed on, leave) and a UDP media relay on 127.0.0.1 that
// forwards audio and video between the members of a channel, with loss,
// reordering and delay that tests switch on.
#pragma once

#include "testkit/testserver/src/router.hpp"
#include "testkit/testserver/src/state.hpp"

#include <boost/asio/io_context.hpp>

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>

namespace orvanta::testserver {

// Impairments of forwarded media and the answer to joins; set with
// PUT /voice/config. Handshake datagrams (Hello, Welcome, Ping, Pong) are
// never impaired.
struct VoiceConfig {
  std::optional<std::string> reject;  // join_voice is answered with `rejected` and this reason
  double loss = 0.0;                  // share of forwarded datagrams dropped, 0 to 1
  double reorder = 0.0;               // share held back and sent after the next one
  uint32_t delay_ms = 0;              // every forwarded datagram waits this long
  uint32_t seed = 1;                  // of the impairment's random choices
};

struct RelayCounters {
  uint64_t received = 0;             // datagrams that reached the relay
  uint64_t hellos = 0;               // with a known ticket
  uint64_t bad_tickets = 0;          // Hello with an unknown ticket
  uint64_t pings = 0;                // answered with a Pong
  uint64_t audio = 0;                // audio datagrams from a known participant
  uint64_t video = 0;                // video datagrams from a known participant
  uint64_t keyframe_requests = 0;    // passed on to the stream's owner
  uint64_t forwarded = 0;            // copies sent to other members
  uint64_t lost = 0;                 // copies dropped by the loss setting
  uint64_t reordered = 0;            // copies held back by the reorder setting
  uint64_t refused = 0;              // unknown sender, foreign stream id, too long, unknown type
};

// One member of a voice channel: a gateway session that sent join_voice.
struct VoiceMember {
  uint64_t connection = 0;
  uint64_t user = 0;
  uint32_t participant = 0;
  std::array<uint8_t, 16> ticket{};
  bool in_group = false;                    // created the group or was welcomed
  std::optional<std::string> key_package;   // base64, until a welcome for it
  bool self_muted = false, self_deafened = false, self_stream = false, self_video = false;
};

struct VoiceChannel {
  std::list<VoiceMember> members;  // in the order they joined
  std::optional<uint64_t> committer;  // connection of the member that commits
};

struct VoiceHub {
  VoiceConfig config;
  RelayCounters counters;
  std::map<uint64_t, VoiceChannel> channels;
  uint16_t relay_port = 0;
  uint32_t next_participant = 1;
};

VoiceHub& voice_hub();

// Opens the relay's UDP socket on 127.0.0.1 and starts serving it; returns
// its port. Throws on bind failures.
uint16_t start_media_relay(boost::asio::io_context& io);

// A client frame of an identified gateway session; false when `op` is not a
// voice message.
bool voice_gateway_message(uint64_t connection, uint64_t user, const std::string& op, const Json& d);

// The gateway session ended: it leaves its voice channel.
void voice_session_closed(uint64_t connection);

// Forgets configuration and counters (channels and their members stay).
void voice_reset();

// Control requests below "/voice"; none when the path is not one of them.
std::optional<Reply> voice_control(const std::string& method, const std::string& path, const ApiRequest& req);

}  // namespace orvanta::testserver
