/*
 * Turns a Community into an owned snapshot for one viewing user, with lists sorted for display and
 * permissions already worked out. Both public builders go through build_view, which calls
 * build_member_views only when the member list is wanted. Inside build_view some steps feed later
 * ones: the sorted roles and the viewer's server permissions decide the manageable roles, and the
 * voice and per-category groupings must exist before channels and categories are assembled. Role,
 * member and channel pointers taken along the way point into the Community, so it must stay
 * unchanged during the call.
 */
#include "client/view/server_view.hpp"

#include <algorithm>
#include <numeric>

#include <unicode/ucasemap.h>

namespace orvanta {
namespace {

constexpr std::uint64_t kViewFlags = Permissions::VIEW_CHANNEL;

// The map is opened on first use and shared from then on. A failed open is remembered as null and
// not retried, so lower_case_key must cope with null.
const UCaseMap* root_case_map() {
  static const UCaseMap* map = [] {
    UErrorCode err = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &err);
    return U_FAILURE(err) ? nullptr : m;
  }();
  return map;
}

// Byte order with a proper prefix first: exactly std::string's comparison
// of unsigned bytes.
bool bytes_less(std::string_view a, std::string_view b) {
  return a.compare(b) < 0;  // char_traits<char>::compare works on unsigned bytes
}

// Null means either that the assignment is not server-wide or that its role no longer exists. A
// caller that must tell the two apart has to test the scope again, as build_member_views does.
const Role* server_role(const Community& c, const RoleAssignment& a) {
  if (!std::holds_alternative<ScopeServer>(a.scope)) return nullptr;
  auto it = c.roles.find(a.role);
  return it == c.roles.end() ? nullptr : &it->second;
}

// The caller groups voice users by channel beforehand, so this is one lookup instead of a scan of
// the voice states per channel. The members field stays unset, which is what marks the result as a
// channel rather than a conversation.
ChannelView channel_view(const Community& c, UserId me, const ChannelInfo& ch,
                         const std::map<ChannelId, std::vector<UserId>>& voice) {
  ChannelView v;
  v.id = ch.channel.id;
  v.name = ch.name;
  v.kind = ch.kind;
  v.permissions = channel_permissions(c, me, ch.channel.id);
  if (auto it = voice.find(ch.channel.id); it != voice.end()) v.voice_members = it->second;
  v.category = ch.channel.category;
  v.overrides = ch.channel.overrides;
  return v;
}

// The id tie-break leaves no two distinct channels equal, so plain std::sort gives the same order
// on every run.
bool by_position_then_id(const ChannelInfo* a, const ChannelInfo* b) {
  if (a->position != b->position) return a->position < b->position;
  return a->channel.id < b->channel.id;
}


// What the moderation checks need to know about the viewer; the same for
// every member, so worked out once per view.
struct Moderator {
  // False for an outsider, who then gets NoPermission for every target.
  bool member = false;
  std::uint64_t permissions = 0;
  std::optional<std::uint32_t> rank;
};

// The verdict of `check_moderation(c, me, target, permission)` for a member
// whose rank (highest server-wide role position) is `target_rank`.
ModerationVerdict moderation_verdict(const Community& c, UserId me, const Moderator& actor, UserId target,
                                     std::optional<std::uint32_t> target_rank, std::uint64_t permission) {
  // The order of these tests decides which reason is reported. An owner looking at their own entry
  // gets IsSelf, not IsOwner, and another member's owner check comes before the missing permission
  // is noticed.
  if (!actor.member) return ModerationVerdict::NoPermission;
  if (me == target) return ModerationVerdict::IsSelf;
  if (target == c.owner) return ModerationVerdict::IsOwner;
  // Non-zero when at least one requested bit is absent from the viewer's permissions.
  if ((permission & ~actor.permissions) != 0) return ModerationVerdict::NoPermission;
  // The viewer must rank strictly higher: 3 against 3 is RankTooLow, 3 against 2 passes. A target
  // without a role is below any ranked viewer, while a viewer without a rank fails against
  // everyone.
  if (!actor.rank || (target_rank && *actor.rank <= *target_rank)) return ModerationVerdict::RankTooLow;
  return ModerationVerdict::Yes;
}

}  // namespace

void build_member_views(const Community& c, UserId me, std::vector<MemberView>& out) {
  Moderator actor;
  actor.member = c.members.contains(me);
  actor.permissions = server_permissions(c, me).bits;
  actor.rank = highest_role_position(c, me);

  // Sort keys first, so that every view is built once, in its final place.
  struct SortKey {
    const MemberInfo* member;
    const Role* hoist;  // the highest server-wide role (the later one of equals)
    std::string name;
    std::size_t index;  // ascending user id
  };
  std::vector<SortKey> keys;
  keys.reserve(c.members.size());
  for (const auto& [user, m] : c.members) {
    // The >= lets the later assignment win a tie: with roles at positions 2, 1, 2 in that order,
    // the third is chosen. The colour choice below uses the same rule.
    const Role* hoist = nullptr;
    for (const auto& a : m.member.assignments)
      if (const Role* r = server_role(c, a); r && (hoist == nullptr || r->position >= hoist->position)) hoist = r;
    // The size is read before the push, so it numbers members 0, 1, 2 in map order. A display name
    // that is set takes precedence even if it is empty.
    keys.push_back({&m, hoist, lower_case_key(m.profile.display_name ? *m.profile.display_name : m.profile.username),
                    keys.size()});
  }
  // Groups are formed by hoist position, not by role, so holders of two different roles at the
  // same position are mixed by name. The index is unique, which makes the result fixed although
  // std::sort is not stable.
  std::sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
    if ((a.hoist != nullptr) != (b.hoist != nullptr)) return a.hoist != nullptr;
    if (a.hoist && a.hoist->position != b.hoist->position) return a.hoist->position > b.hoist->position;
    if (int cmp = a.name.compare(b.name); cmp != 0) return cmp < 0;
    return a.index < b.index;
  });

  out.clear();
  out.reserve(keys.size());
  std::vector<std::pair<const Role*, std::size_t>> held;  // role, place in assignments
  for (const SortKey& key : keys) {
    const MemberInfo& m = *key.member;
    const UserId user = m.member.user;
    MemberView& mv = out.emplace_back();
    mv.user = user;
    mv.username = m.profile.username;
    mv.display_name = m.profile.display_name;
    mv.about = m.profile.about;
    mv.bot = m.profile.bot;
    mv.avatar = m.profile.avatar;
    mv.server_muted = m.server_muted;
    mv.server_deafened = m.server_deafened;
    mv.owner = user == c.owner;

    held.clear();
    const Role* colored = nullptr;
    for (std::size_t i = 0; i < m.member.assignments.size(); ++i) {
      const auto& a = m.member.assignments[i];
      if (const Role* r = server_role(c, a)) {
        held.emplace_back(r, i);
        // Chosen apart from the hoisting role, because only roles with a colour count. With an
        // uncoloured role at position 5 and a coloured one at 3, the member is hoisted by the
        // first and coloured by the second.
        if (r->color && (colored == nullptr || r->position >= colored->position)) colored = r;
      } else if (!std::holds_alternative<ScopeServer>(a.scope)) {
        // Channel and category assignments are passed on without looking up their role. A
        // server-wide assignment to a role that does not exist is dropped instead.
        mv.scoped_roles.push_back(a);
      }
    }
    // Stability keeps equal positions in assignment order. Since hoist takes the later of equals,
    // the first entry of roles need not be the hoisting role: roles 1 and 2, both at position 2,
    // are listed as 1, 2 while hoist is 2.
    std::stable_sort(held.begin(), held.end(),
                     [](const auto& a, const auto& b) { return a.first->position > b.first->position; });
    mv.roles.reserve(held.size());
    for (const auto& [r, i] : held) mv.roles.push_back(r->id);
    if (key.hoist) mv.hoist = key.hoist->id;
    if (colored) mv.color = colored->color;

    // A member's rank is the position of the highest role held server-wide:
    // the hoisting role's.
    const std::optional<std::uint32_t> rank =
        key.hoist ? std::optional<std::uint32_t>(key.hoist->position) : std::nullopt;
    mv.kick = moderation_verdict(c, me, actor, user, rank, Permissions::KICK_MEMBERS);
    mv.ban = moderation_verdict(c, me, actor, user, rank, Permissions::BAN_MEMBERS);
    mv.mute = moderation_verdict(c, me, actor, user, rank, Permissions::MUTE_MEMBERS);
    mv.move = moderation_verdict(c, me, actor, user, rank, Permissions::MOVE_MEMBERS);
  }
}

std::string lower_case_key(std::string_view text) {
  bool ascii = true;
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and
  // non-ASCII text would take the ASCII path.
  for (unsigned char ch : text)
    if (ch >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) {
    std::string out(text);
    for (char& ch : out)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
  }
  const UCaseMap* map = root_case_map();
  // ICU takes lengths as int32_t. The limit keeps both the text size and the larger buffer below
  // within that range; longer text is returned with its case unchanged.
  if (map == nullptr || text.size() > 0x3FFFFFFF) return std::string(text);
  // Lower-casing can lengthen text, hence the spare room: "İ" takes 2 bytes in UTF-8 and its
  // lower-case form 3.
  std::string out(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Reset for each attempt, because ICU functions do nothing when handed an error code that
    // already signals failure.
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                     static_cast<int32_t>(text.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the full length needed, so the second attempt has exactly enough
      // room. The missing space for a terminator is only a warning, which U_FAILURE does not
      // count.
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(err)) return std::string(text);
    // Cuts off the unused zero bytes, which would otherwise become part of the sort key.
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::string(text);
}

ServerSettings clone_server_settings(const ServerSettings& s) { return s; }

// The cursor moves on before the entry is returned, and once at the end it keeps returning null.
// The pointer refers to the map's own entry and lasts as long as that entry does.
const Conversation* next_conversation(ConversationCursor& cursor) {
  if (cursor.it_ == cursor.end_) return nullptr;
  return &(cursor.it_++)->second;
}

namespace {

ServerView build_view(const Community& c, UserId me, bool with_members) {
  ServerView v;

  // 1. Roles: position descending, then id ascending.
  v.roles.reserve(c.roles.size());
  for (const auto& [id, r] : c.roles) v.roles.push_back(r);
  // Stability supplies the second half of the order: equal positions keep the sequence in which
  // the map was walked.
  std::stable_sort(v.roles.begin(), v.roles.end(),
                   [](const Role& a, const Role& b) { return a.position > b.position; });

  // 2.-3. Member views in display order: hoisted first (higher hoist
  // first), then the lower-cased display key, then ascending user id.
  if (with_members) build_member_views(c, me, v.members);

  // 4. The viewer's conversations, named by title or by the other members.
  {
    std::vector<std::pair<std::string, ChannelView>> convs;
    ConversationCursor cursor(c);
    while (const Conversation* conv = next_conversation(cursor)) {
      if (std::find(conv->members.begin(), conv->members.end(), me) == conv->members.end()) continue;
      ChannelView cv;
      cv.id = conv->id;
      if (conv->title) {
        cv.name = *conv->title;
      } else {
        // Cleared only once a name has been added, so skipped users leave no stray comma. If
        // nobody else is still a member, the name stays empty and the conversation sorts to the
        // front.
        bool first = true;
        for (UserId u : conv->members) {
          if (u == me) continue;
          auto it = c.members.find(u);
          if (it == c.members.end()) continue;
          const Profile& p = it->second.profile;
          if (!first) cv.name += ", ";
          cv.name += p.display_name ? *p.display_name : p.username;
          first = false;
        }
      }
      cv.kind = ChannelKind::Text;
      cv.permissions = channel_permissions(c, me, conv->id);
      // Includes the viewer, unlike the generated name. Setting it, even to an empty list,
      // distinguishes a conversation from a channel.
      cv.members = conv->members;
      // std::move is only a cast here; the view is moved from when the pair is built, after the
      // key has been computed from its name.
      convs.emplace_back(lower_case_key(cv.name), std::move(cv));
    }
    std::stable_sort(convs.begin(), convs.end(),
                     [](const auto& a, const auto& b) { return bytes_less(a.first, b.first); });
    v.conversations.reserve(convs.size());
    for (auto& [k, cv] : convs) v.conversations.push_back(std::move(cv));
  }

  // 5. Invites: newest first, then the higher id first.
  v.invites.reserve(c.invites.size());
  for (const auto& [id, inv] : c.invites) v.invites.push_back(inv);
  std::sort(v.invites.begin(), v.invites.end(), [](const Invite& a, const Invite& b) {
    if (a.created_ms != b.created_ms) return a.created_ms > b.created_ms;
    return a.id > b.id;
  });

  // 6. Header.
  v.name = c.name;
  v.owner = c.owner;
  v.permissions = server_permissions(c, me);

  // 8. Channel lists, grouped by category, by position then id.
  std::map<ChannelId, std::vector<UserId>> voice;
  for (const auto& [user, vs] : c.voice_states) voice[vs.channel].push_back(user);
  std::map<CategoryId, std::vector<const ChannelInfo*>> by_category;
  std::vector<const ChannelInfo*> uncategorized;
  for (const auto& [id, ch] : c.channels) {
    if (ch.channel.category)
      by_category[*ch.channel.category].push_back(&ch);
    else
      uncategorized.push_back(&ch);
  }
  for (auto& [k, list] : by_category) std::sort(list.begin(), list.end(), by_position_then_id);
  std::sort(uncategorized.begin(), uncategorized.end(), by_position_then_id);
  v.uncategorized.reserve(uncategorized.size());
  for (const ChannelInfo* ch : uncategorized) v.uncategorized.push_back(channel_view(c, me, *ch, voice));

  // 7. Categories the viewer may see, by position then id.
  if (auto self = c.members.find(me); self != c.members.end()) {
    std::vector<const Category*> cats;
    for (const auto& [id, k] : c.categories) cats.push_back(&k);
    std::stable_sort(cats.begin(), cats.end(),
                     [](const Category* a, const Category* b) { return a->position < b->position; });
    // Gives the reference below something to bind to for a category without channels, avoiding a
    // copy of the list.
    static const std::vector<const ChannelInfo*> kNoChannels;
    for (const Category* k : cats) {
      auto list_it = by_category.find(k->id);
      const auto& list = list_it == by_category.end() ? kNoChannels : list_it->second;
      // A stand-in channel of the category with an id no channel-scope
      // assignment names: what the viewer holds in the category as such.
      ChannelInfo probe;
      probe.channel.id = ChannelId{~std::uint64_t{0}};
      probe.channel.category = k->id;
      std::vector<ChannelView> views;
      views.reserve(list.size());
      // Access to the category itself is enough, and so is access to one channel in it: an
      // override opening a single channel brings its category into view. Channels the viewer
      // cannot see remain in the list, with their permissions showing so.
      bool visible = member_permissions(c, self->second, probe).contains(kViewFlags);
      for (const ChannelInfo* ch : list) {
        views.push_back(channel_view(c, me, *ch, voice));
        if (views.back().permissions.contains(kViewFlags)) visible = true;
      }
      if (!visible) continue;
      CategoryView cv;
      cv.id = k->id;
      cv.name = k->name;
      cv.channels = std::move(views);
      if (auto o = c.category_overrides.find(k->id); o != c.category_overrides.end()) cv.overrides = o->second;
      v.categories.push_back(std::move(cv));
    }
  }

  // 9. Roles the viewer may manage: those ranked below the viewer.
  if (v.permissions.contains(Permissions::MANAGE_ROLES)) {
    // Strictly below: a viewer at position 5 may manage roles up to 4, not another at 5. Without a
    // rank the list stays empty.
    if (auto p = highest_role_position(c, me)) {
      for (const Role& r : v.roles)
        if (r.position < *p) v.manageable_roles.push_back(r.id);
    }
  }

  // 10.-14. Files, emoji, settings, voice states, bans.
  v.files.reserve(c.files.size());
  for (const auto& [id, f] : c.files) v.files.push_back(f);
  v.emojis.reserve(c.emojis.size());
  for (const auto& [id, e] : c.emojis) v.emojis.push_back(e);
  // Names are compared as they are, without lower-casing, so "Zed" comes before "apple", unlike in
  // the conversation list.
  std::stable_sort(v.emojis.begin(), v.emojis.end(),
                   [](const Emoji& a, const Emoji& b) { return bytes_less(a.name, b.name); });
  v.settings = clone_server_settings(c.settings);
  // A deafened user is reported as muted too, whatever self_muted says. The end hint makes
  // insertion cheap when users arrive in ascending order and does not affect the result otherwise.
  for (const auto& [user, vs] : c.voice_states)
    v.voice_states.emplace_hint(v.voice_states.end(), user,
                                VoiceStateView{vs.self_muted || vs.self_deafened, vs.self_deafened, vs.self_stream,
                                               vs.self_video});
  v.bans.reserve(c.bans.size());
  for (const auto& [user, b] : c.bans) v.bans.push_back(b);
  std::stable_sort(v.bans.begin(), v.bans.end(),
                   [](const Ban& a, const Ban& b) { return a.created_ms > b.created_ms; });

  // 15.
  v.me = me;
  v.default_role = c.default_role;
  return v;
}

}  // namespace

ServerView build_server_view(const Community& c, UserId me) { return build_view(c, me, true); }

ServerView build_server_view_except_members(const Community& c, UserId me) { return build_view(c, me, false); }

}  // namespace orvanta
