/*
 * Compares an event's new values with the state still held in `before` and gives at most one
 * sound. It therefore has to run before the event is applied: afterwards old and new would agree
 * and voice changes would stay silent. The own user's voice events report connecting, deafening
 * and muting, while other users' events count only when they cross into or out of the own channel.
 */
#include "client/instances/sound.hpp"


namespace orvanta::client {

namespace {

std::optional<SoundEvent> own_voice_change(const domain_event::VoiceStateChanged& e, const Community& before,
                                           UserId me) {
  auto mine = before.voice_states.find(me);
  if (mine == before.voice_states.end()) {
    if (e.channel) return SoundEvent::Connected;
    return std::nullopt;
  }
  const VoiceState& old = mine->second;
  if (!e.channel) return SoundEvent::Disconnected;
  // A move to another channel hides a mute or deafen change carried by the same event.
  if (*e.channel != old.channel) return SoundEvent::Connected;
  // Deafening outranks muting: a change of both reports only the deafening.
  if (e.self_deafened != old.self_deafened) return e.self_deafened ? SoundEvent::Deafen : SoundEvent::Undeafen;
  if (e.self_muted != old.self_muted) return e.self_muted ? SoundEvent::Mute : SoundEvent::Unmute;
  return std::nullopt;
}

std::optional<SoundEvent> other_voice_change(const domain_event::VoiceStateChanged& e, const Community& before,
                                             UserId me) {
  auto mine = before.voice_states.find(me);
  if (mine == before.voice_states.end()) return std::nullopt;
  const ChannelId my_channel = mine->second.channel;
  const bool now_with_me = e.channel && *e.channel == my_channel;
  auto theirs = before.voice_states.find(e.user);
  if (theirs == before.voice_states.end()) return now_with_me ? std::optional(SoundEvent::VoiceJoin) : std::nullopt;
  // With the own channel 10, a user going from 10 to 11 gives VoiceLeave, 11 to 10 VoiceJoin, and
  // 11 to 12 or a mute within 10 nothing.
  if (theirs->second.channel == my_channel) return now_with_me ? std::nullopt : std::optional(SoundEvent::VoiceLeave);
  return now_with_me ? std::optional(SoundEvent::VoiceJoin) : std::nullopt;
}

}  // namespace

std::optional<SoundEvent> notification_sound(const DomainEvent& event, const Community& before, UserId me) {
  if (const auto* e = std::get_if<domain_event::MemberJoined>(&event)) {
    if (e->user == me || before.members.contains(e->user)) return std::nullopt;
    return SoundEvent::MemberJoin;
  }
  // Kicks and bans sound whoever they hit, the own user included.
  if (std::holds_alternative<domain_event::MemberKicked>(event)) return SoundEvent::Kick;
  if (std::holds_alternative<domain_event::MemberBanned>(event)) return SoundEvent::Ban;
  if (const auto* e = std::get_if<domain_event::VoiceStateChanged>(&event)) {
    return e->user == me ? own_voice_change(*e, before, me) : other_voice_change(*e, before, me);
  }
  return std::nullopt;
}

}  // namespace orvanta::client
