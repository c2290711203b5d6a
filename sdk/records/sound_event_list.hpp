// The twelve sound events, declared once, in the wire's order: the C++ enum
// `SoundEvent` with its count and wire names (values.hpp) and the page's
// `soundEvents` (ui/src/lib/bridge/lists.gen.ts, written by
// orvanta-ts-types) are both made from this list.
//
// X(EnumName, "wire name")
#pragma once

#define ORVANTA_SOUND_EVENTS(X)   \
  X(VoiceJoin, "voice_join")      \
  X(VoiceLeave, "voice_leave")    \
  X(Connected, "connected")       \
  X(Disconnected, "disconnected") \
  X(Mute, "mute")                 \
  X(Unmute, "unmute")             \
  X(Deafen, "deafen")             \
  X(Undeafen, "undeafen")         \
  X(MemberJoin, "member_join")    \
  X(Kick, "kick")                 \
  X(Ban, "ban")                   \
  X(Mention, "mention")
