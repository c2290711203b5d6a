// The one-line diagnostic form of gateway messages, as the gateway's error
// texts and log records show them.
#include <gtest/gtest.h>

#include "sdk/events/tests/check.hpp"

namespace orvanta {
namespace {

// Builds gateway messages and events directly as C++ values and compares the text that
// diagnostic() gives with literal strings, so no decoding is involved. The first two tests pin the
// wording for chosen values, including escapes, nested structs, absent options and byte data. The
// last test walks the alternatives of both event variants at compile time and ties each printed
// name to the wire name at the same index, so the name tables and the variant order have to change
// together.
TEST(EventsDiagnostic, ServerMessages) {
  struct Row {
    ServerMessage message;
    const char* form;
  };
  std::vector<Row> rows;
  rows.push_back({server_message::Hello{1, 30000}, "Hello { protocol_version: 1, heartbeat_interval_ms: 30000 }"});
  rows.push_back({server_message::HeartbeatAck{}, "HeartbeatAck"});
  // Has to stay the third row, because the check after the loop reads rows[2] and expects this
  // dispatch.
  rows.push_back({server_message::Dispatch{12, domain_event::MemberLeft{UserId(9)}},
                  "Dispatch { seq: 12, event: MemberLeft { user: UserId(9) } }"});
  rows.push_back({server_message::InvalidSession{"a \"b\"\\\n"}, "InvalidSession { reason: \"a \\\"b\\\"\\\\\\n\" }"});
  rows.push_back({VoiceEvent(voice_event::Moved{ChannelId(4), ChannelId(5)}),
                  "Voice(Moved { channel: ChannelId(4), to: ChannelId(5) })"});
  // Only name and owner are set. The other fields print their defaults, so a changed default in
  // Snapshot or ServerSettings breaks the long text below.
  Snapshot s;
  s.name = "S";
  s.owner = UserId(1);
  rows.push_back({server_message::Ready{UserId(5), Box<Snapshot>(s)},
                  "Ready { user: UserId(5), snapshot: Snapshot { name: \"S\", owner: UserId(1), default_role: None, "
                  "roles: [], categories: [], category_overrides: [], channels: [], members: [], voice_states: [], "
                  "settings: ServerSettings { description: None, icon: None, join_policy: Invite, has_password: false, "
                  "default_channel: None, upload: UploadLimits { max_file_size: 26214400, max_storage: None, "
                  "max_user_storage: None, allowed_types: [] }, max_emojis: 200, sounds: {} }, emojis: [], invites: [], "
                  "bans: [], files: [], conversations: [] } }"});
  for (const auto& row : rows) EXPECT_EQ(diagnostic(row.message), row.form);
  // as the gateway words an unexpected first message
  EXPECT_EQ("statt Hello: " + diagnostic(rows[2].message),
            "statt Hello: Dispatch { seq: 12, event: MemberLeft { user: UserId(9) } }");
}

TEST(EventsDiagnostic, EventsShowEveryFieldInFull) {
  domain_event::MessageCreated m;
  m.id = MessageId(1);
  m.channel = ChannelId(2);
  m.author = UserId(3);
  m.body = Plaintext{"line one\nline \"two\""};
  m.timestamp_ms = 5;
  EXPECT_EQ(diagnostic(DomainEvent(m)),
            "MessageCreated { message: MessageId(1), channel: ChannelId(2), author: UserId(3), body: Plaintext(\"line "
            "one\\nline \\\"two\\\"\"), attachments: [], timestamp_ms: 5, mentions: [], mention_everyone: false }");
  EXPECT_EQ(diagnostic(DomainEvent(domain_event::ReactionAdded{MessageId(1), ChannelId(2), UserId(3),
                                                               EmojiRef{EmojiRef::Custom{EmojiId(7)}}})),
            "ReactionAdded { message: MessageId(1), channel: ChannelId(2), user: UserId(3), emoji: Custom(EmojiId(7)) }");
  // the byte vectors of a conversation commit show every byte; voice bytes only their length
  domain_event::ConversationCommitted c{ChannelId(1), UserId(2), DeviceId(3), 4, {12, 0, 255}, std::vector<std::uint8_t>{},
                                        {DeviceId(8)}};
  // The welcome is present but empty and prints as Some([]), which keeps it apart from an absent
  // one, printed as None.
  EXPECT_EQ(diagnostic(DomainEvent(c)),
            "ConversationCommitted { conversation: ChannelId(1), sender: UserId(2), device: DeviceId(3), epoch: 4, "
            "commit: [12, 0, 255], welcome: Some([]), added: [DeviceId(8)] }");
  EXPECT_EQ(diagnostic(VoiceEvent(voice_event::Commit{ChannelId(1), UserId(2), Bytes{std::vector<std::uint8_t>(96)}})),
            "Commit { channel: ChannelId(1), sender: UserId(2), commit: Bytes(96 Byte) }");
  EXPECT_EQ(diagnostic(VoiceEvent(voice_event::KeyframeRequest{ChannelId(1), VideoSource::Camera})),
            "KeyframeRequest { channel: ChannelId(1), source: Camera }");
  EXPECT_EQ(diagnostic(DomainEvent(domain_event::VoiceStateChanged{UserId(1), std::nullopt, true, false, false, true})),
            "VoiceStateChanged { user: UserId(1), channel: None, self_muted: true, self_deafened: false, self_stream: "
            "false, self_video: true }");
}

// Every variant prints under the name its wire name gives.
TEST(EventsDiagnostic, VariantNamesFollowWireNames) {
  // The tag carries the event type without a value of it. names must be in the order of the
  // variant's alternatives, since both are read with the same index.
  auto check = [](auto tag, const auto& names, std::string_view prefix) {
    using E = typename decltype(tag)::type;
    using V = wire::variant_of<E>;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            const std::string name = wire::camel_case(names[I]);
            EXPECT_EQ(std::string(wire::Record<std::variant_alternative_t<I, V>>::name), std::string(prefix) + name);
            // Builds the alternative without arguments and compares only the start of its form.
            // MemberLeft has 10 characters, so 12 are compared with "MemberLeft {"; the brace
            // rules out a longer name with the same beginning.
            EXPECT_EQ(diagnostic(E(std::in_place_index<I>)).substr(0, name.size() + 2), name + " {");
          }(),
          ...);
    }(std::make_index_sequence<std::variant_size_v<V>>{});
  };
  check(std::type_identity<DomainEvent>{}, kDomainEventTypes, "DomainEvent::");
  check(std::type_identity<VoiceEvent>{}, kVoiceEventKinds, "VoiceEvent::");
}

}  // namespace
}  // namespace orvanta
