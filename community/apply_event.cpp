/*
 * Turns each kind of domain event into the matching edit of a community, choosing the handler at
 * compile time from the event's type. std::visit finds the alternative the event holds, and the
 * branch for that type passes the needed fields to a reducer function, which makes the actual
 * change. A second visitor answers, from the type alone, whether members, roles and owner stay as
 * they were, so it has to agree with what the reducers write. The remaining function empties a
 * snapshot's box and leaves the rest to the overload for std::unique_ptr.
 */
#include "community/apply_event.hpp"

#include <type_traits>

#include "community/reducer.hpp"

namespace orvanta {

// Lets a boxed snapshot go the same way as a plain std::unique_ptr. The session template in
// community.hpp ends up here when the session's `snapshot` member is a box, so such callers need
// the declaration in apply_event.hpp.
Snapshot take_initial_snapshot(Box<Snapshot>& held) {
  // The pointer needs a name: the other overload takes a non-const lvalue reference, to which the
  // temporary returned by take() could not bind.
  std::unique_ptr<Snapshot> p = held.take();
  // With a std::unique_ptr argument this picks the overload in community.cpp and not this function
  // again; a null `p` becomes the empty snapshot there.
  return take_initial_snapshot(p);
}

// Runs at most one reducer function per event. Created and updated events of roles and of emoji
// share one upsert, so an update for an id the community lacks adds the entry, and a repeated
// creation replaces it. Nothing here detects duplicates: applying the same InviteUsed twice counts
// two uses.
void apply_event(Community& c, const DomainEvent& event) {
  namespace ev = domain_event;
  // The lambda is instantiated once per event type. `e` is a const reference, so std::decay_t
  // strips reference and const first; without that no std::is_same_v below would match and the
  // static_assert at the end would fire.
  std::visit(
      [&c](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        // if constexpr discards the branches that do not match, which is why one branch may read
        // e.profile and another e.positions without both fields existing in one event. The
        // condition of the final static_assert depends on E, so it fires only for a type that gets
        // that far: a new event type does not compile until it has a branch here, even an empty
        // one like that of MessageCreated.
        if constexpr (std::is_same_v<E, ev::MemberJoined>) reducer::member_joined(c, e.user, e.profile);
        else if constexpr (std::is_same_v<E, ev::MemberLeft>) reducer::member_left(c, e.user);
        else if constexpr (std::is_same_v<E, ev::ProfileUpdated>) reducer::profile_updated(c, e.user, e.profile);
        else if constexpr (std::is_same_v<E, ev::RoleCreated> || std::is_same_v<E, ev::RoleUpdated>)
          reducer::role_upserted(c, e.role);
        else if constexpr (std::is_same_v<E, ev::RoleDeleted>) reducer::role_deleted(c, e.role);
        else if constexpr (std::is_same_v<E, ev::RolesReordered>) reducer::roles_reordered(c, e.positions);
        else if constexpr (std::is_same_v<E, ev::RoleAssigned>) reducer::role_assigned(c, e.user, e.assignment);
        else if constexpr (std::is_same_v<E, ev::RoleUnassigned>) reducer::role_unassigned(c, e.user, e.assignment);
        else if constexpr (std::is_same_v<E, ev::CategoryCreated>) reducer::category_created(c, e.category, e.name);
        else if constexpr (std::is_same_v<E, ev::ChannelCreated>)
          reducer::channel_created(c, e.channel, e.category, e.name, e.kind, e.overrides);
        else if constexpr (std::is_same_v<E, ev::CategoryOverridesUpdated>)
          reducer::category_overrides_updated(c, e.category, e.overrides);
        else if constexpr (std::is_same_v<E, ev::ChannelUpdated>)
          reducer::channel_updated(c, e.channel, e.category, e.name);
        else if constexpr (std::is_same_v<E, ev::ChannelOverridesUpdated>)
          reducer::channel_overrides_updated(c, e.channel, e.overrides);
        else if constexpr (std::is_same_v<E, ev::ChannelDeleted>) reducer::channel_deleted(c, e.channel);
        else if constexpr (std::is_same_v<E, ev::MessageCreated>) {
          // Messages are not kept; the caller forwards them.
        } else if constexpr (std::is_same_v<E, ev::VoiceStateChanged>)
          reducer::voice_state_changed(c, e.user, e.channel, e.self_muted, e.self_deafened, e.self_stream,
                                       e.self_video);
        else if constexpr (std::is_same_v<E, ev::ServerUpdated>) reducer::server_updated(c, e.name, e.settings);
        else if constexpr (std::is_same_v<E, ev::InviteCreated>) reducer::invite_created(c, e.invite);
        else if constexpr (std::is_same_v<E, ev::InviteUsed>) reducer::invite_used(c, e.invite);
        else if constexpr (std::is_same_v<E, ev::InviteRevoked>) reducer::invite_revoked(c, e.invite);
        else if constexpr (std::is_same_v<E, ev::MemberKicked> || std::is_same_v<E, ev::MemberDisconnected>) {
          // Kicks and disconnects leave the community as it is.
        } else if constexpr (std::is_same_v<E, ev::BotRemoved>) reducer::bot_removed(c, e.user);
        else if constexpr (std::is_same_v<E, ev::MemberBanned>) reducer::member_banned(c, e.ban);
        else if constexpr (std::is_same_v<E, ev::MemberUnbanned>) reducer::member_unbanned(c, e.user);
        else if constexpr (std::is_same_v<E, ev::MemberVoiceModerated>)
          reducer::member_voice_moderated(c, e.user, e.muted, e.deafened);
        else if constexpr (std::is_same_v<E, ev::FileUploaded>) reducer::file_uploaded(c, e.file);
        else if constexpr (std::is_same_v<E, ev::FileDeleted>) reducer::file_deleted(c, e.file);
        else if constexpr (std::is_same_v<E, ev::EmojiCreated> || std::is_same_v<E, ev::EmojiUpdated>)
          reducer::emoji_upserted(c, e.emoji);
        else if constexpr (std::is_same_v<E, ev::EmojiDeleted>) reducer::emoji_deleted(c, e.emoji);
        else if constexpr (std::is_same_v<E, ev::CategoryUpdated>) reducer::category_updated(c, e.category, e.name);
        else if constexpr (std::is_same_v<E, ev::CategoryDeleted>) reducer::category_deleted(c, e.category);
        else if constexpr (std::is_same_v<E, ev::CategoriesReordered>) reducer::categories_reordered(c, e.categories);
        else if constexpr (std::is_same_v<E, ev::ChannelsReordered>)
          reducer::channels_reordered(c, e.category, e.channels);
        else if constexpr (std::is_same_v<E, ev::ReactionAdded> || std::is_same_v<E, ev::ReactionRemoved>) {
          // Reactions are not kept; the caller forwards them.
        } else if constexpr (std::is_same_v<E, ev::ConversationCreated>)
          reducer::conversation_created(c, e.conversation);
        else if constexpr (std::is_same_v<E, ev::ConversationLeft>)
          reducer::conversation_left(c, e.conversation, e.user);
        else if constexpr (std::is_same_v<E, ev::ConversationCommitted>)
          reducer::conversation_committed(c, e.conversation, e.epoch);
        else
          static_assert(!sizeof(E), "every event needs a handler");
      },
      static_cast<const DomainEvent::variant&>(event));
}

// Has to follow the reducers: if a listed event starts to write members, roles or the owner, it
// must leave the list, or a member list built earlier would count as current though it is
// outdated. ServerUpdated qualifies because its reducer replaces only name and settings.
// CategoryDeleted is left out since it drops assignments scoped to the category.
bool leaves_members_and_roles(const DomainEvent& event) {
  namespace ev = domain_event;
  // Unlike the chain in apply_event, a type missing from this list still compiles and yields
  // false, the cautious answer. Field values play no part.
  return std::visit(
      [](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        // Voice states, invites, emoji, uploads, categories, channels other
        // than deletions (which drop channel-scoped assignments), the server's
        // name and settings, bans lifted, conversations, and the events the
        // community ignores. Deleting a file is not among them: it clears
        // avatars.
        return std::is_same_v<E, ev::VoiceStateChanged> || std::is_same_v<E, ev::InviteCreated> ||
               std::is_same_v<E, ev::InviteUsed> || std::is_same_v<E, ev::InviteRevoked> ||
               std::is_same_v<E, ev::EmojiCreated> || std::is_same_v<E, ev::EmojiUpdated> ||
               std::is_same_v<E, ev::EmojiDeleted> || std::is_same_v<E, ev::FileUploaded> ||
               std::is_same_v<E, ev::CategoryCreated> || std::is_same_v<E, ev::CategoryUpdated> ||
               std::is_same_v<E, ev::CategoriesReordered> || std::is_same_v<E, ev::CategoryOverridesUpdated> ||
               std::is_same_v<E, ev::ChannelCreated> || std::is_same_v<E, ev::ChannelUpdated> ||
               std::is_same_v<E, ev::ChannelOverridesUpdated> || std::is_same_v<E, ev::ChannelsReordered> ||
               std::is_same_v<E, ev::ServerUpdated> || std::is_same_v<E, ev::MemberUnbanned> ||
               std::is_same_v<E, ev::MemberKicked> || std::is_same_v<E, ev::MemberDisconnected> ||
               std::is_same_v<E, ev::ConversationCreated> || std::is_same_v<E, ev::ConversationLeft> ||
               std::is_same_v<E, ev::ConversationCommitted> || std::is_same_v<E, ev::MessageCreated> ||
               std::is_same_v<E, ev::ReactionAdded> || std::is_same_v<E, ev::ReactionRemoved>;
      },
      static_cast<const DomainEvent::variant&>(event));
}

}  // namespace orvanta
