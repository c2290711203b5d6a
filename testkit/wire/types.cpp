/*
 * Maps type names given as text to decoders chosen at compile time, so a caller can pick a record
 * type at run time. Each entry points to a decode_as instantiation, and these share one signature
 * although their types differ. A caller finds the name, then calls the pointer with the document
 * and the path choice. For example, "Color" with buffered set runs decode_json_buffered<Color> and
 * returns the diagnostic form or the error text.
 */
#include "testkit/wire/types.hpp"

#include "sdk/events/events.hpp"

namespace orvanta::testkit {

// std::less<> lets find take a string_view without building a std::string. An unknown name yields
// end(), which the caller must check before calling the decoder.
const std::map<std::string, DecodeFn, std::less<>>& decodable_types() {
  // Built once, on the first call, and const afterwards. Keys must be unique, since a map drops a
  // repeated key from its initializer without an error.
  static const std::map<std::string, DecodeFn, std::less<>> table = {
      // identifiers and value types
      {"ChannelId", &decode_as<ChannelId>},
      {"UserId", &decode_as<UserId>},
      {"DeviceId", &decode_as<DeviceId>},
      {"CategoryId", &decode_as<CategoryId>},
      {"EmojiId", &decode_as<EmojiId>},
      {"FileId", &decode_as<FileId>},
      {"InviteId", &decode_as<InviteId>},
      {"MessageId", &decode_as<MessageId>},
      {"RoleId", &decode_as<RoleId>},
      {"RoleGroupId", &decode_as<RoleGroupId>},
      {"Permissions", &decode_as<Permissions>},
      {"Color", &decode_as<Color>},
      {"EmojiRef", &decode_as<EmojiRef>},
      {"ChannelKind", &decode_as<ChannelKind>},
      {"JoinPolicy", &decode_as<JoinPolicy>},
      {"SoundEvent", &decode_as<SoundEvent>},
      {"VideoSource", &decode_as<VideoSource>},
      {"Bytes", &decode_as<Bytes>},
      // records
      {"Role", &decode_as<Role>},
      {"RolePosition", &decode_as<RolePosition>},
      {"RoleAssignment", &decode_as<RoleAssignment>},
      {"Scope", &decode_as<Scope>},
      {"Override", &decode_as<Override>},
      {"OverrideTarget", &decode_as<OverrideTarget>},
      {"CategoryOverrides", &decode_as<CategoryOverrides>},
      {"Category", &decode_as<Category>},
      {"ChannelInfo", &decode_as<ChannelInfo>},
      {"Profile", &decode_as<Profile>},
      {"MemberInfo", &decode_as<MemberInfo>},
      {"VoiceStateEntry", &decode_as<VoiceStateEntry>},
      {"Snapshot", &decode_as<Snapshot>},
      {"ServerSettings", &decode_as<ServerSettings>},
      {"UploadLimits", &decode_as<UploadLimits>},
      {"SoundMap", &decode_as<SoundMap>},
      {"Invite", &decode_as<Invite>},
      {"CreatedInvite", &decode_as<CreatedInvite>},
      {"Ban", &decode_as<Ban>},
      {"Emoji", &decode_as<Emoji>},
      {"FileMeta", &decode_as<FileMeta>},
      {"FileUsage", &decode_as<FileUsage>},
      {"Attachment", &decode_as<Attachment>},
      {"MessageBody", &decode_as<MessageBody>},
      {"Conversation", &decode_as<Conversation>},
      // gateway messages
      {"ServerMessage", &decode_as<ServerMessage>},
      {"DomainEvent", &decode_as<DomainEvent>},
      {"VoiceEvent", &decode_as<VoiceEvent>},
  };
  // The table has static storage, so the reference stays valid after the return.
  return table;
}

}  // namespace orvanta::testkit
