#include "sdk/gateway/client_message.hpp"

#include "sdk/wire/base64.hpp"

#include <cstdio>

namespace orvanta::gateway {

namespace {

// A JSON string: quotation mark, reverse solidus and control characters
// escaped; everything else, UTF-8 included, written as it is.
void append_string(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  Writer& key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    append_string(out_, k);
    out_ += ':';
    return *this;
  }
  void num(std::uint64_t v) { out_ += std::to_string(v); }
  void boolean(bool v) { out_ += v ? "true" : "false"; }
  void str(std::string_view s) { append_string(out_, s); }
  void bytes(const Bytes& b) { append_string(out_, wire::base64_encode(b.data)); }

 private:
  std::string& out_;
  bool first_ = true;
};

struct Content {
  std::string& out;

  void operator()(const client_message::Identify& m) {
    Writer w(out);
    w.key("protocol_version").num(m.protocol_version);
    w.key("token").str(m.token);
    w.key("intents").num(m.intents);
  }
  void operator()(const client_message::Heartbeat& m) {
    Writer w(out);
    w.key("last_seq");
    if (m.last_seq)
      w.num(*m.last_seq);
    else
      out += "null";
  }
  void operator()(const client_message::JoinVoice& m) {
    Writer w(out);
    w.key("channel").num(m.channel.value);
    w.key("self_muted").boolean(m.self_muted);
    w.key("self_deafened").boolean(m.self_deafened);
  }
  void operator()(const client_message::LeaveVoice&) {}
  void operator()(const client_message::UpdateVoiceState& m) {
    Writer w(out);
    w.key("self_muted").boolean(m.self_muted);
    w.key("self_deafened").boolean(m.self_deafened);
    w.key("self_stream").boolean(m.self_stream);
    w.key("self_video").boolean(m.self_video);
  }
  void operator()(const client_message::WatchVideo& m) {
    Writer w(out);
    w.key("user").num(m.user.value);
    w.key("source").str(m.source == VideoSource::Camera ? "camera" : "screen");
    w.key("watching").boolean(m.watching);
  }
  void operator()(const client_message::VoiceKeyPackage& m) {
    Writer w(out);
    w.key("channel").num(m.channel.value);
    w.key("key_package").bytes(m.key_package);
  }
  void operator()(const client_message::VoiceCommit& m) {
    Writer w(out);
    w.key("channel").num(m.channel.value);
    w.key("commit").bytes(m.commit);
    if (m.welcome) {
      w.key("welcome");
      out += '{';
      Writer inner(out);
      inner.key("user").num(m.welcome->user.value);
      inner.key("welcome").bytes(m.welcome->welcome);
      out += '}';
    }
  }
};

constexpr std::string_view kOps[] = {"identify",         "heartbeat",   "join_voice",        "leave_voice",
                                     "update_voice_state", "watch_video", "voice_key_package", "voice_commit"};

}  // namespace

std::string_view client_message_op(const ClientMessage& message) { return kOps[message.index()]; }

std::string client_message_json(const ClientMessage& message) {
  std::string out = "{\"op\":";
  append_string(out, client_message_op(message));
  if (!std::holds_alternative<client_message::LeaveVoice>(message)) {
    out += ",\"d\":{";
    std::visit(Content{out}, message);
    out += '}';
  }
  out += '}';
  return out;
}

}  // namespace orvanta::gateway
