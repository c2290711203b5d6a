// The forty-one state changes a server pushes, declared once in variant
// order: the alternatives of `DomainEvent`, their count, their "type" names
// and their record descriptions (domain_event.hpp) are made from this list.
//
// X(TypeName, "type name")
#pragma once

// X is a macro supplied by the user of the list and applied once to each entry, so one list can
// expand to types, to a sum or to strings. Position is meaning: the first entry is index 0 and the
// last, conversation_committed, is 40. A buffered event may name its variant by that number, so
// inserting or moving an entry changes what existing numbers select, while appending keeps them.
// The first argument must be a struct in namespace domain_event, and the second is the exact
// "type" text, which is matched separately from the struct's name.
#define ORVANTA_DOMAIN_EVENTS(X)                            \
  X(MemberJoined, "member_joined")                          \
  X(MemberLeft, "member_left")                              \
  X(ProfileUpdated, "profile_updated")                      \
  X(RoleCreated, "role_created")                            \
  X(RoleUpdated, "role_updated")                            \
  X(RoleDeleted, "role_deleted")                            \
  X(RolesReordered, "roles_reordered")                      \
  X(RoleAssigned, "role_assigned")                          \
  X(RoleUnassigned, "role_unassigned")                      \
  X(CategoryCreated, "category_created")                    \
  X(ChannelCreated, "channel_created")                      \
  X(CategoryOverridesUpdated, "category_overrides_updated") \
  X(ChannelUpdated, "channel_updated")                      \
  X(ChannelOverridesUpdated, "channel_overrides_updated")   \
  X(ChannelDeleted, "channel_deleted")                      \
  X(MessageCreated, "message_created")                      \
  X(VoiceStateChanged, "voice_state_changed")               \
  X(ServerUpdated, "server_updated")                        \
  X(InviteCreated, "invite_created")                        \
  X(InviteUsed, "invite_used")                              \
  X(InviteRevoked, "invite_revoked")                        \
  X(MemberKicked, "member_kicked")                          \
  X(MemberDisconnected, "member_disconnected")              \
  X(BotRemoved, "bot_removed")                              \
  X(MemberBanned, "member_banned")                          \
  X(MemberUnbanned, "member_unbanned")                      \
  X(MemberVoiceModerated, "member_voice_moderated")         \
  X(FileUploaded, "file_uploaded")                          \
  X(FileDeleted, "file_deleted")                            \
  X(EmojiCreated, "emoji_created")                          \
  X(EmojiUpdated, "emoji_updated")                          \
  X(EmojiDeleted, "emoji_deleted")                          \
  X(CategoryUpdated, "category_updated")                    \
  X(CategoryDeleted, "category_deleted")                    \
  X(CategoriesReordered, "categories_reordered")            \
  X(ChannelsReordered, "channels_reordered")                \
  X(ReactionAdded, "reaction_added")                        \
  X(ReactionRemoved, "reaction_removed")                    \
  X(ConversationCreated, "conversation_created")            \
  X(ConversationLeft, "conversation_left")                  \
  X(ConversationCommitted, "conversation_committed")
