/*
 * Checks which sound, if any, an event should trigger for one user. Each test builds a Community
 * as it stood before the event, passes it with the event and the user's own id to
 * notification_sound, and compares the optional result, where nullopt means silence. The state
 * must be the earlier one, because a voice event carries just the new channel and flags, and the
 * change shows up by comparing the two. Voice changes run from a table of cases, while membership,
 * message and reaction events are checked one by one against a community with nobody in voice.
 */
#include "client/instances/sound.hpp"

#include <gtest/gtest.h>

#include "client/view/serialize.hpp"

namespace orvanta::client {
namespace {

constexpr UserId kMe{1};
constexpr UserId kOther{2};
constexpr ChannelId kMine{10};
constexpr ChannelId kElsewhere{11};
constexpr ChannelId kThird{12};

// The false defaults let a table row such as {kMe, kMine} stand for someone in the channel who is
// neither muted nor deafened.
struct Voice {
  UserId user;
  ChannelId channel;
  bool muted = false;
  bool deafened = false;
};

// Both users become members whatever their voice state, and a user without a row gets no
// voice_states entry, which is how being in no voice is expressed. Two rows for the same user
// would leave the later one.
Community with_voice(std::vector<Voice> states) {
  Community c;
  c.members[kMe] = MemberInfo{};
  c.members[kOther] = MemberInfo{};
  for (const auto& v : states) c.voice_states[v.user] = VoiceState{v.channel, v.muted, v.deafened};
  return c;
}

// An empty channel means the user has left voice. Omitted flags are sent as false, so voice(kMe,
// kMine) after a muted and deafened state is an unmute and an undeafen in one event.
DomainEvent voice(UserId user, std::optional<ChannelId> channel, bool muted = false, bool deafened = false) {
  domain_event::VoiceStateChanged e;
  e.user = user;
  e.channel = channel;
  e.self_muted = muted;
  e.self_deafened = deafened;
  return e;
}

struct Case {
  const char* what;
  std::vector<Voice> before;
  DomainEvent event;
  std::optional<SoundEvent> expected;
};

TEST(NotificationSound, VoiceChanges) {
  // When both flags change together, one sound is expected and deafening wins: false/false to
  // true/true gives Deafen, not Mute. Another user's event is audible just when it crosses the
  // boundary of the channel kMe is in, so their mute, or a move from kElsewhere to kThird while
  // kMe sits in kMine, stays silent.
  const std::vector<Case> cases = {
      {"I enter voice", {}, voice(kMe, kMine), SoundEvent::Connected},
      {"I move channels", {{kMe, kMine}}, voice(kMe, kElsewhere), SoundEvent::Connected},
      {"I leave voice", {{kMe, kMine}}, voice(kMe, std::nullopt), SoundEvent::Disconnected},
      {"I leave while in no voice", {}, voice(kMe, std::nullopt), std::nullopt},
      {"I mute", {{kMe, kMine}}, voice(kMe, kMine, true), SoundEvent::Mute},
      {"I unmute", {{kMe, kMine, true}}, voice(kMe, kMine, false), SoundEvent::Unmute},
      {"I mute and deafen at once", {{kMe, kMine}}, voice(kMe, kMine, true, true), SoundEvent::Deafen},
      {"I undeafen and unmute at once", {{kMe, kMine, true, true}}, voice(kMe, kMine), SoundEvent::Undeafen},
      {"my flags unchanged", {{kMe, kMine, true}}, voice(kMe, kMine, true), std::nullopt},
      {"other enters my channel", {{kMe, kMine}}, voice(kOther, kMine), SoundEvent::VoiceJoin},
      {"other comes from another channel", {{kMe, kMine}, {kOther, kElsewhere}}, voice(kOther, kMine),
       SoundEvent::VoiceJoin},
      {"other leaves voice from my channel", {{kMe, kMine}, {kOther, kMine}}, voice(kOther, std::nullopt),
       SoundEvent::VoiceLeave},
      {"other leaves my channel for another", {{kMe, kMine}, {kOther, kMine}}, voice(kOther, kElsewhere),
       SoundEvent::VoiceLeave},
      {"other mutes in my channel", {{kMe, kMine}, {kOther, kMine}}, voice(kOther, kMine, true), std::nullopt},
      {"other moves between channels not mine", {{kMe, kMine}, {kOther, kElsewhere}}, voice(kOther, kThird),
       std::nullopt},
      {"other enters a channel not mine", {{kMe, kMine}}, voice(kOther, kElsewhere), std::nullopt},
      {"other enters while I am in no voice", {}, voice(kOther, kMine), std::nullopt},
      {"other leaves while I am in no voice", {{kOther, kMine}}, voice(kOther, std::nullopt), std::nullopt},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each failing row by its
    // description.
    EXPECT_EQ(notification_sound(c.event, with_voice(c.before), kMe), c.expected) << c.what;
  }
}

TEST(NotificationSound, MembersKicksBansAndSilentEvents) {
  Community c = with_voice({});
  domain_event::MemberJoined stranger;
  // Id 99 is not among the members with_voice adds, so this join is a real arrival; the repeated
  // join below uses kOther, who is already a member and must stay silent.
  stranger.user = UserId{99};
  domain_event::MemberJoined me;
  me.user = kMe;
  domain_event::MemberJoined repeated;
  repeated.user = kOther;
  // The kick sound is expected whether the target is the user or someone else, unlike a join,
  // where the user's own event is silent.
  domain_event::MemberKicked kick_me;
  kick_me.user = kMe;
  domain_event::MemberKicked kick_other;
  kick_other.user = kOther;
  domain_event::MemberBanned ban;
  ban.ban.user = kOther;
  domain_event::MessageCreated message;
  domain_event::ReactionAdded reaction;

  EXPECT_EQ(notification_sound(stranger, c, kMe), SoundEvent::MemberJoin);
  EXPECT_EQ(notification_sound(me, c, kMe), std::nullopt);
  EXPECT_EQ(notification_sound(repeated, c, kMe), std::nullopt);
  EXPECT_EQ(notification_sound(kick_me, c, kMe), SoundEvent::Kick);
  EXPECT_EQ(notification_sound(kick_other, c, kMe), SoundEvent::Kick);
  EXPECT_EQ(notification_sound(ban, c, kMe), SoundEvent::Ban);
  EXPECT_EQ(notification_sound(message, c, kMe), std::nullopt);
  EXPECT_EQ(notification_sound(reaction, c, kMe), std::nullopt);
}

TEST(NotificationSound, NamesFollowTheTypeOrder) {
  EXPECT_EQ(sound_event_name(SoundEvent::VoiceJoin), "voice_join");
  EXPECT_EQ(sound_event_name(SoundEvent::Undeafen), "undeafen");
  EXPECT_EQ(sound_event_name(SoundEvent::MemberJoin), "member_join");
  EXPECT_EQ(sound_event_name(SoundEvent::Mention), "mention");
}

}  // namespace
}  // namespace orvanta::client
