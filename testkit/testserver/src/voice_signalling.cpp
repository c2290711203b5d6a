// Voice signalling on the fake gateway. The first member of a channel creates
// the channel's encryption group and commits every change after that: the
// key packages of later members are routed to it as add_member, the leaves
// of members who go as remove_member, and its commits reach the members who
// are already in the group, its welcome the member it added. When the
// committer goes, the oldest member in the group takes over and first
// removes it; when nobody is in the group yet, the oldest waiting member is
// told to create it.
#include "testkit/testserver/src/voice.hpp"

#include "testkit/testserver/src/gateway.hpp"

#include <boost/beast/core/detail/base64.hpp>

#include <algorithm>
#include <random>

namespace orvanta::testserver {

// The hub is built on the first call and lives until the process ends. Callers get the same object
// by reference, so a change made through one call is seen by the next.
VoiceHub& voice_hub() {
  static VoiceHub hub;
  return hub;
}

namespace {

// encoded_size gives the padded length and encode returns the characters written, to which the
// string is then cut. A 16-byte ticket becomes 4 * ((16 + 2) / 3) = 24 characters.
std::string base64(const uint8_t* data, std::size_t size) {
  namespace b64 = boost::beast::detail::base64;
  std::string out(b64::encoded_size(size), '\0');
  out.resize(b64::encode(out.data(), data, size));
  return out;
}

// An event for a connection whose session has gone matches nothing and is dropped silently, so
// callers need not check first. try_send does not wait, so one slow session cannot hold up the
// others.
void send_to(uint64_t connection, const Json& frame) {
  for (auto& s : gateway_hub().sessions)
    if (s.connection == connection)
      s.outbox->try_send(boost::system::error_code{}, GatewayOut{GatewayOut::Text, frame.dump(), 0});
}

void send_voice(uint64_t connection, Json event) { send_to(connection, Json{{"op", "voice"}, {"d", std::move(event)}}); }

// Without a channel the event carries null, which is how voice_session_closed reports that the
// user is in no channel any more.
void announce_state(const VoiceMember& m, std::optional<uint64_t> channel) {
  gateway_broadcast(Json{{"type", "voice_state_changed"},
                         {"user", m.user},
                         {"channel", channel ? Json(*channel) : Json()},
                         {"self_muted", m.self_muted},
                         {"self_deafened", m.self_deafened},
                         {"self_stream", m.self_stream},
                         {"self_video", m.self_video}});
}

// Accepts a non-negative whole number only: a parsed 7 passes, while "7", -7 and 7.5 give nullopt.
// The object and key tests must come first, because reading a missing key of a const Json is not
// allowed.
std::optional<uint64_t> channel_of(const Json& d) {
  if (!d.is_object() || !d.contains("channel") || !d["channel"].is_number_unsigned()) return std::nullopt;
  return d["channel"].get<uint64_t>();
}

// The pointer leads into a std::list, so it survives other members joining or leaving and ends
// only with its own member.
VoiceMember* member_in(VoiceChannel& ch, uint64_t connection) {
  auto it = std::find_if(ch.members.begin(), ch.members.end(),
                         [&](const VoiceMember& m) { return m.connection == connection; });
  return it == ch.members.end() ? nullptr : &*it;
}

// The channel and member of a connection, when it is in a voice channel.
std::pair<uint64_t, VoiceMember*> find_member(uint64_t connection) {
  // The first hit is the only one, because join takes a connection out of its old channel before
  // adding it to another. Callers test the pointer for null, not the id.
  for (auto& [id, ch] : voice_hub().channels)
    if (auto* m = member_in(ch, connection)) return {id, m};
  return {0, nullptr};
}

// Does nothing unless the member is still waiting with a package and somebody else commits. That
// makes it fit to be called for every member after a takeover.
void route_key_package(uint64_t channel, VoiceChannel& ch, const VoiceMember& m) {
  if (!ch.committer || *ch.committer == m.connection || m.in_group || !m.key_package) return;
  send_voice(*ch.committer,
             Json{{"kind", "add_member"}, {"channel", channel}, {"user", m.user}, {"key_package", *m.key_package}});
}

void join(uint64_t connection, uint64_t user, const Json& d) {
  auto channel = channel_of(d);
  if (!channel) return;
  auto& hub = voice_hub();
  // The rejection comes before the old channel is left, so a rejected connection stays where it
  // was.
  if (hub.config.reject) {
    send_voice(connection, Json{{"kind", "rejected"}, {"channel", *channel}, {"reason", *hub.config.reject}});
    return;
  }
  // Must run before the lookup below: leaving can erase an emptied channel, and a reference taken
  // earlier would dangle. Joining the same channel again therefore gives a new participant number,
  // a new ticket and the last place in the order.
  voice_session_closed(connection);
  VoiceChannel& ch = hub.channels[*channel];
  VoiceMember m;
  m.connection = connection;
  m.user = user;
  m.participant = hub.next_participant++;
  static std::random_device random;
  for (auto& b : m.ticket) b = static_cast<uint8_t>(random());
  m.self_muted = d.value("self_muted", false);
  m.self_deafened = d.value("self_deafened", false);
  // An existing channel has a committer, since voice_session_closed names a successor at once. So
  // only the first to join gets create_group true; the second gets false and has to send its key
  // package.
  const bool create = !ch.committer;
  if (create) {
    ch.committer = connection;
    m.in_group = true;
  }
  // Appending keeps the list in joining order, from which voice_session_closed picks the oldest
  // member as successor.
  ch.members.push_back(m);
  send_voice(connection, Json{{"kind", "ready"},
                              {"channel", *channel},
                              {"sfu", "127.0.0.1:" + std::to_string(hub.relay_port)},
                              {"ticket", base64(m.ticket.data(), m.ticket.size())},
                              {"participant", m.participant},
                              {"create_group", create}});
  announce_state(m, *channel);
}

void key_package(uint64_t connection, const Json& d) {
  auto channel = channel_of(d);
  if (!channel || !d.contains("key_package") || !d["key_package"].is_string()) return;
  auto it = voice_hub().channels.find(*channel);
  if (it == voice_hub().channels.end()) return;
  VoiceMember* m = member_in(it->second, connection);
  // A member in the group needs no adding. One that is still waiting may send another package,
  // which replaces the first and is routed again.
  if (!m || m->in_group) return;
  m->key_package = d["key_package"].get<std::string>();
  // The package is also kept after routing, so that it can go to a successor if this committer
  // leaves before adding the member.
  route_key_package(*channel, it->second, *m);
}

// Only the committer's commits are passed on: another member's commit would
// fork the group.
void commit(uint64_t connection, const Json& d) {
  auto channel = channel_of(d);
  if (!channel || !d.contains("commit") || !d["commit"].is_string()) return;
  auto it = voice_hub().channels.find(*channel);
  // An empty optional also compares unequal to the connection, so a channel without a committer is
  // turned away here too.
  if (it == voice_hub().channels.end() || it->second.committer != connection) return;
  VoiceChannel& ch = it->second;
  const VoiceMember* sender = member_in(ch, connection);
  if (!sender) return;
  VoiceMember* welcomed = nullptr;
  std::optional<uint64_t> welcome_user;
  if (d.contains("welcome") && d["welcome"].is_object()) {
    // Only a waiting member with a package can be welcomed. If a user waits with two connections,
    // the one that joined first is taken.
    welcome_user = d["welcome"].value("user", uint64_t{0});
    for (auto& m : ch.members)
      if (m.user == *welcome_user && !m.in_group && m.key_package) {
        welcomed = &m;
        break;
      }
  }
  // The welcomed member's in_group is set only after this loop: it gets the welcome, not the
  // commit that added it. Members still waiting get nothing, as they have no group state to apply
  // a commit to.
  for (const auto& m : ch.members)
    if (m.in_group && &m != sender && &m != welcomed)
      send_voice(m.connection,
                 Json{{"kind", "commit"}, {"channel", *channel}, {"sender", sender->user}, {"commit", d["commit"]}});
  if (welcomed) {
    send_voice(welcomed->connection,
               Json{{"kind", "welcome"}, {"channel", *channel}, {"welcome", d["welcome"].value("welcome", "")}});
    // From here on it receives commits, and its used package is not offered to a later committer.
    welcomed->in_group = true;
    welcomed->key_package.reset();
  } else if (welcome_user) {
    // Added after it had already left: its leaf goes again.
    send_voice(connection, Json{{"kind", "remove_member"}, {"channel", *channel}, {"user", *welcome_user}});
  }
}

void update_state(uint64_t connection, const Json& d) {
  auto [channel, m] = find_member(connection);
  if (!m || !d.is_object()) return;
  // Fields that are absent keep their value, so {"self_muted": true} changes one flag, yet the
  // broadcast carries all four.
  m->self_muted = d.value("self_muted", m->self_muted);
  m->self_deafened = d.value("self_deafened", m->self_deafened);
  m->self_stream = d.value("self_stream", m->self_stream);
  m->self_video = d.value("self_video", m->self_video);
  announce_state(*m, channel);
}

}  // namespace

void voice_session_closed(uint64_t connection) {
  auto& hub = voice_hub();
  auto [channel, found] = find_member(connection);
  if (!found) return;
  VoiceChannel& ch = hub.channels[channel];
  // A copy, because remove_if destroys the member that found points to while its user and in_group
  // are still needed.
  const VoiceMember gone = *found;
  ch.members.remove_if([&](const VoiceMember& m) { return m.connection == connection; });
  announce_state(gone, std::nullopt);
  // Erasing the channel also drops its committer, so the next to join starts a new group.
  if (ch.members.empty()) {
    hub.channels.erase(channel);
    return;
  }
  // The committer stays, so it only has to remove the leaver from the group. A member that was
  // still waiting has nothing there to remove.
  if (ch.committer != connection) {
    if (gone.in_group && ch.committer)
      send_voice(*ch.committer, Json{{"kind", "remove_member"}, {"channel", channel}, {"user", gone.user}});
    return;
  }
  // Say A commits, B is in the group and C waits. When A goes, B becomes committer, is told to
  // remove A, and then gets C's key package from the loop at the end.
  auto next = std::find_if(ch.members.begin(), ch.members.end(), [](const VoiceMember& m) { return m.in_group; });
  if (next != ch.members.end()) {
    ch.committer = next->connection;
    send_voice(next->connection, Json{{"kind", "remove_member"}, {"channel", channel}, {"user", gone.user}});
  } else {
    // Nobody left holds the group's state, so the oldest member starts a new group. Its own
    // package is dropped, since it will not be added by anyone.
    next = ch.members.begin();
    ch.committer = next->connection;
    next->in_group = true;
    next->key_package.reset();
    send_voice(next->connection, Json{{"kind", "create_group"}, {"channel", channel}});
  }
  // The old committer may have been sent these packages without acting on them, so they are routed
  // again to the new one.
  for (const auto& m : ch.members) route_key_package(channel, ch, m);
}

bool voice_gateway_message(uint64_t connection, uint64_t user, const std::string& op, const Json& d) {
  if (op == "join_voice") join(connection, user, d);
  else if (op == "leave_voice") voice_session_closed(connection);
  else if (op == "voice_key_package") key_package(connection, d);
  else if (op == "voice_commit") commit(connection, d);
  else if (op == "update_voice_state") update_state(connection, d);
  else if (op != "watch_video") return false;
  return true;
}

void voice_reset() {
  auto& hub = voice_hub();
  // Participant numbers and the relay port are kept too, so numbers do not repeat after a reset.
  hub.config = VoiceConfig{};
  hub.counters = RelayCounters{};
}

std::optional<Reply> voice_control(const std::string& method, const std::string& path, const ApiRequest& req) {
  auto& hub = voice_hub();
  if (method == "GET" && path == "/voice") {
    const auto& c = hub.counters;
    Json channels = Json::array();
    for (const auto& [id, ch] : hub.channels) {
      Json members = Json::array();
      std::optional<uint64_t> committer;
      for (const auto& m : ch.members) {
        // The channel stores the committer as a connection, but the reply names it by user id,
        // which tests know.
        if (ch.committer == m.connection) committer = m.user;
        members.push_back({{"user", m.user}, {"participant", m.participant}, {"in_group", m.in_group}});
      }
      channels.push_back(
          {{"channel", id}, {"committer", committer ? Json(*committer) : Json()}, {"members", std::move(members)}});
    }
    return Reply::json(200, Json{{"relay_port", hub.relay_port},
                                 {"channels", std::move(channels)},
                                 {"counters",
                                  {{"received", c.received},
                                   {"hellos", c.hellos},
                                   {"bad_tickets", c.bad_tickets},
                                   {"pings", c.pings},
                                   {"audio", c.audio},
                                   {"video", c.video},
                                   {"keyframe_requests", c.keyframe_requests},
                                   {"forwarded", c.forwarded},
                                   {"lost", c.lost},
                                   {"reordered", c.reordered},
                                   {"refused", c.refused}}}});
  }
  if (method == "PUT" && path == "/voice/config") {
    Json j = req.json_body();
    // Starting from the defaults makes the request a replacement, not a merge: {"loss": 0.5} also
    // clears an earlier reject. The hub is assigned last, so a value of the wrong type throws
    // before anything has changed.
    VoiceConfig v;
    if (j.contains("reject") && j["reject"].is_string()) v.reject = j["reject"].get<std::string>();
    v.loss = j.value("loss", v.loss);
    v.reorder = j.value("reorder", v.reorder);
    v.delay_ms = j.value("delay_ms", v.delay_ms);
    v.seed = j.value("seed", v.seed);
    hub.config = v;
    return Reply::empty(204);
  }
  return std::nullopt;
}

}  // namespace orvanta::testserver
