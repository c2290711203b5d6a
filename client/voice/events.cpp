/*
 * Turns a voice event into changes of the session state and a list of gateway messages for the
 * caller to send. handle_voice_event settles moves and keyframe requests first, drops what is not
 * for the joined channel, and passes the rest to a handler for its type. There are two ways into a
 * group: creating one outright, or storing an identity in pending_join when Ready arrives and
 * spending it when Welcome does. Commits, additions and removals then work on the group so gained.
 * Failures come back as errors, and a rejection or removal clears the signalling state first.
 */
#include "client/voice/events.hpp"

#include <algorithm>
#include <string>

#include "client/app/log.hpp"

namespace orvanta::client {

namespace {

namespace ve = voice_event;
namespace cm = gateway::client_message;
using Outcome = Result<VoiceEventOutcome, VoiceSessionError>;

VoiceSessionError encryption(e2ee::E2eeError e) { return VoiceSessionError::encryption_failed(std::move(e)); }

// Three things have to hold: a group session, a group inside it, and a current key. on_commit
// treats a session that lacks one of the last two as not being a member.
bool group_in_use(const VoiceSessionState& s) { return s.group && s.group->group && s.group->keys.current(); }

Outcome on_ready(VoiceSessionState& s, const ve::Ready& r) {
  // The copy below writes as many bytes as the ticket holds, so its length is settled first. A
  // wrong length returns before the state has changed.
  if (r.ticket.data.size() != kTicketSize) return unexpected(VoiceSessionError::unexpected_reply());
  SfuInfo info{r.sfu, r.channel, {}, r.participant};
  std::copy(r.ticket.data.begin(), r.ticket.data.end(), info.ticket.begin());
  s.sfu = std::move(info);
  VoiceEventOutcome out;
  if (r.create_group) {
    auto group = e2ee::voice::create_voice_group(s.pending_join, r.channel.value, s.own_user.value);
    if (!group) return unexpected(encryption(std::move(group).error()));
    s.group = std::move(*group);
  } else {
    auto identity = e2ee::voice::new_voice_identity(s.own_user.value);
    if (!identity) return unexpected(encryption(std::move(identity).error()));
    auto package = e2ee::voice::build_voice_key_package(*identity);
    if (!package) return unexpected(encryption(std::move(package).error()));
    // on_welcome has to join with the same identity this key package was built from, so it is kept
    // until then. It is stored after the package succeeded; a failure leaves the earlier
    // pending_join in place.
    s.pending_join = std::move(*identity);
    out.messages.push_back(cm::VoiceKeyPackage{r.channel, Bytes{std::move(*package)}});
  }
  // The JoinVoice sent on a move carries just muted and deafened. A stream or camera that was on
  // before is therefore announced again once the new channel is ready.
  if (s.last_sent.stream || s.last_sent.video) {
    out.messages.push_back(
        cm::UpdateVoiceState{s.last_sent.muted, s.last_sent.deafened, s.last_sent.stream, s.last_sent.video});
  }
  return out;
}

Outcome on_add_member(VoiceSessionState& s, const ve::AddMember& a) {
  if (!s.group) return VoiceEventOutcome{};
  auto commit = e2ee::voice::add_voice_members(*s.group, a.user.value, {a.key_package.data});
  if (!commit) return unexpected(encryption(std::move(commit).error()));
  cm::VoiceCommit message{a.channel, Bytes{std::move(commit->commit)}, std::nullopt};
  // The welcome travels in the same message as the commit and names the user it is meant for.
  // Without one the field stays empty.
  if (commit->welcome) message.welcome = cm::VoiceWelcome{a.user, Bytes{std::move(*commit->welcome)}};
  VoiceEventOutcome out;
  out.messages.push_back(std::move(message));
  return out;
}

Outcome on_remove_member(VoiceSessionState& s, const ve::RemoveMember& r) {
  if (!s.group || !s.group->group) return VoiceEventOutcome{};
  // Group identities are compared as the decimal text of the user id, so user 42 matches a member
  // whose identity bytes read "42".
  const std::string identity = std::to_string(r.user.value);
  std::vector<std::uint32_t> leaves;
  for (const auto& m : e2ee::voice::group_member_identities(*s.group->group)) {
    // The search goes on after a match: a user can hold several leaves, and one commit removes
    // them together.
    if (std::string(m.identity.begin(), m.identity.end()) == identity) leaves.push_back(m.leaf);
  }
  if (leaves.empty()) return VoiceEventOutcome{};
  auto commit = e2ee::voice::remove_voice_members(*s.group, leaves);
  if (!commit) return unexpected(encryption(std::move(commit).error()));
  VoiceEventOutcome out;
  out.messages.push_back(cm::VoiceCommit{r.channel, Bytes{std::move(commit->commit)}, std::nullopt});
  return out;
}

Outcome on_commit(VoiceSessionState& s, const ve::Commit& c) {
  if (!s.group) return VoiceEventOutcome{};
  // Without a session the commit is ignored, as while a welcome is still awaited. A session
  // without a usable group or key is an error instead.
  if (!group_in_use(s)) return unexpected(encryption(e2ee::E2eeError::not_member()));
  auto applied = e2ee::voice::apply_voice_commit(*s.group, c.commit.data);
  if (!applied) return unexpected(encryption(std::move(applied).error()));
  // Removed from the group: no audio goes out until a new group exists.
  if (*applied == e2ee::voice::CommitOutcome::Removed) s.group.reset();
  return VoiceEventOutcome{};
}

Outcome on_welcome(VoiceSessionState& s, const ve::Welcome& w) {
  if (!s.pending_join) return VoiceEventOutcome{};
  e2ee::voice::VoiceIdentity identity = std::move(*s.pending_join);
  // Moving out of an optional leaves it engaged, hence the reset. The identity is spent before the
  // join is tried, so a second Welcome finds nothing pending and is ignored, even after a failed
  // join.
  s.pending_join.reset();
  auto group = e2ee::voice::join_voice_group(std::move(identity), w.welcome.data);
  if (!group) return unexpected(encryption(std::move(group).error()));
  s.group = std::move(*group);
  return VoiceEventOutcome{};
}

Outcome on_create_group(VoiceSessionState& s, const ve::CreateGroup& c) {
  auto group = e2ee::voice::create_voice_group(s.pending_join, c.channel.value, s.own_user.value);
  if (!group) return unexpected(encryption(std::move(group).error()));
  // A group already held is replaced here, after the new one was created; a failed creation leaves
  // the old one alone.
  s.group = std::move(*group);
  return VoiceEventOutcome{};
}

// Compiles only while each event type has a `channel` member, so a new type needs one too.
ChannelId channel_of(const VoiceEvent& e) {
  return std::visit([](const auto& v) { return v.channel; }, static_cast<const VoiceEvent::variant&>(e));
}

}  // namespace

// Leaves last_sent alone, because a move reads the mute flags from it right afterwards to build
// the new join.
void drop_signalling(VoiceSessionState& state) {
  state.joined_channel.reset();
  state.sfu.reset();
  state.pending_join.reset();
  state.group.reset();
}

Result<VoiceEventOutcome, VoiceSessionError> handle_voice_event(VoiceSessionState& s, const VoiceEvent& event) {
  if (const auto* m = std::get_if<ve::Moved>(&event)) {
    // A move counts only when it starts from the joined channel; a late one for a channel already
    // left changes nothing.
    if (!s.joined_channel || *s.joined_channel != m->channel) return VoiceEventOutcome{};
    VoiceEventOutcome out;
    out.moved = true;
    drop_signalling(s);
    // Has to follow drop_signalling, which clears joined_channel. With the new channel set, its
    // Ready passes the channel check below.
    s.joined_channel = m->to;
    out.messages.push_back(cm::JoinVoice{m->to, s.last_sent.muted, s.last_sent.deafened});
    return out;
  }
  if (std::holds_alternative<ve::KeyframeRequest>(event)) return VoiceEventOutcome{};
  if (!s.joined_channel || *s.joined_channel != channel_of(event)) return VoiceEventOutcome{};
  return std::visit(
      [&](const auto& e) -> Outcome {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ve::Ready>) {
          return on_ready(s, e);
        } else if constexpr (std::is_same_v<E, ve::Rejected>) {
          // With joined_channel cleared, further events of this channel are ignored until a new
          // join sets it again.
          drop_signalling(s);
          return unexpected(VoiceSessionError::rejected(e.reason));
        } else if constexpr (std::is_same_v<E, ve::AddMember>) {
          return on_add_member(s, e);
        } else if constexpr (std::is_same_v<E, ve::RemoveMember>) {
          return on_remove_member(s, e);
        } else if constexpr (std::is_same_v<E, ve::Commit>) {
          return on_commit(s, e);
        } else if constexpr (std::is_same_v<E, ve::Welcome>) {
          return on_welcome(s, e);
        } else if constexpr (std::is_same_v<E, ve::CreateGroup>) {
          return on_create_group(s, e);
        } else if constexpr (std::is_same_v<E, ve::Removed>) {
          drop_signalling(s);
          return unexpected(VoiceSessionError::removed());
        } else {
          // The visit needs a result for each alternative. Moved and KeyframeRequest were answered
          // above and do not get here at run time; a type without a branch of its own yields an
          // empty outcome.
          return VoiceEventOutcome{};
        }
      },
      static_cast<const VoiceEvent::variant&>(event));
}

}  // namespace orvanta::client
