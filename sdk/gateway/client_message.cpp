/*
 * Turns a client message into its JSON text. client_message_json writes the outer object and takes
 * the op name from a table by the variant's index; std::visit then picks the Content overload that
 * fills "d".
 */
#include "sdk/gateway/client_message.hpp"

#include "sdk/records/encode.hpp"

namespace orvanta::gateway {

namespace {

using wire::JsonWriter;

// The members of each message's "d" object.
struct Content {
  // A reference, so that the Content passed to std::visit writes into the caller's output.
  JsonWriter& w;

  void operator()(const client_message::Identify& m) {
    w.member("protocol_version", m.protocol_version).member("token", m.token).member("intents", m.intents);
  }
  void operator()(const client_message::Heartbeat& m) { w.member("last_seq", m.last_seq); }
  void operator()(const client_message::JoinVoice& m) {
    w.member("channel", m.channel).member("self_muted", m.self_muted).member("self_deafened", m.self_deafened);
  }
  // Not reached from client_message_json, but std::visit compiles only if every alternative has an
  // overload.
  void operator()(const client_message::LeaveVoice&) {}
  void operator()(const client_message::UpdateVoiceState& m) {
    w.member("self_muted", m.self_muted)
        .member("self_deafened", m.self_deafened)
        .member("self_stream", m.self_stream)
        .member("self_video", m.self_video);
  }
  void operator()(const client_message::WatchVideo& m) {
    w.member("user", m.user).member("source", m.source).member("watching", m.watching);
  }
  void operator()(const client_message::VoiceKeyPackage& m) {
    w.member("channel", m.channel).member("key_package", m.key_package);
  }
  void operator()(const client_message::VoiceCommit& m) {
    w.member("channel", m.channel).member("commit", m.commit);
    // An absent welcome leaves out the key itself instead of writing null.
    if (m.welcome) {
      w.key("welcome").begin_object().member("user", m.welcome->user).member("welcome", m.welcome->welcome);
      w.end_object();
    }
  }
};

// The order must follow the alternatives of ClientMessage: JoinVoice has index 2 and so finds
// "join_voice". A new message type needs its name at the same position.
constexpr std::string_view kOps[] = {"identify",         "heartbeat",   "join_voice",        "leave_voice",
                                     "update_voice_state", "watch_video", "voice_key_package", "voice_commit"};

}  // namespace

std::string_view client_message_op(const ClientMessage& message) { return kOps[message.index()]; }

std::string client_message_json(const ClientMessage& message) {
  std::string out;
  JsonWriter w(out);
  w.begin_object().member("op", client_message_op(message));
  // LeaveVoice ends up as {"op":"leave_voice"}, without an empty "d".
  if (!std::holds_alternative<client_message::LeaveVoice>(message)) {
    w.key("d").begin_object();
    std::visit(Content{w}, message);
    w.end_object();
  }
  w.end_object();
  return out;
}

}  // namespace orvanta::gateway
