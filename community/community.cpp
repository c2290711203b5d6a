/*
 * Builds the in-memory community from a snapshot and holds helpers that the edits share. The
 * snapshot's lists are consumed: to_map moves their elements into ordered maps, so the by-value
 * parameter is spent afterwards. next_position and purge_member serve the reducers, the first only
 * reading the community, the second erasing from its members, voice states and conversations.
 */
#include "community/community.hpp"

#include <algorithm>
#include <utility>

namespace orvanta {
namespace {

// Turns a list into its map: sorted by key (stable), and of several elements
// with one key only the last in list order kept. The map is filled from the
// sorted run in one pass, always appending at its end.
template <class Key, class Value, class Elem, class KeyOf, class ValueOf>
std::map<Key, Value> to_map(std::vector<Elem>& list, KeyOf key_of, ValueOf value_of) {
  std::map<Key, Value> out;
  if (list.empty()) return out;
  std::vector<std::size_t> order(list.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Only indices are sorted, so the elements stay in place until they are moved out; stability
  // keeps equal keys in list order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return key_of(list[a]) < key_of(list[b]); });
  for (std::size_t i = 0; i < order.size(); ++i) {
    Key k = key_of(list[order[i]]);
    // Keys 5, 2, 5 give the order 1, 0, 2: the 2 is kept, the first 5 is skipped because another 5
    // follows, and the last 5 goes in.
    if (i + 1 < order.size() && key_of(list[order[i + 1]]) == k) continue;  // a later one wins
    // `k` was copied out beforehand, since the element it came from is moved away within this
    // call.
    out.emplace_hint(out.end(), k, value_of(std::move(list[order[i]])));
  }
  return out;
}

}  // namespace

Community community_from_snapshot(Snapshot s) {
  Community c;
  c.name = std::move(s.name);
  c.owner = s.owner;
  c.default_role = s.default_role;
  c.settings = std::move(s.settings);
  auto whole = [](auto&& v) { return std::move(v); };
  c.roles = to_map<RoleId, Role>(s.roles, [](const Role& r) { return r.id; }, whole);
  c.categories = to_map<CategoryId, Category>(s.categories, [](const Category& r) { return r.id; }, whole);
  c.category_overrides = to_map<CategoryId, std::vector<Override>>(
      s.category_overrides, [](const CategoryOverrides& r) { return r.category; },
      [](CategoryOverrides&& r) { return std::move(r.overrides); });
  c.channels = to_map<ChannelId, ChannelInfo>(s.channels, [](const ChannelInfo& r) { return r.channel.id; }, whole);
  c.members = to_map<UserId, MemberInfo>(s.members, [](const MemberInfo& r) { return r.member.user; }, whole);
  c.voice_states = to_map<UserId, VoiceState>(
      s.voice_states, [](const VoiceStateEntry& r) { return r.user; },
      [](VoiceStateEntry&& r) { return std::move(r.state); });
  c.emojis = to_map<EmojiId, Emoji>(s.emojis, [](const Emoji& r) { return r.id; }, whole);
  c.invites = to_map<InviteId, Invite>(s.invites, [](const Invite& r) { return r.id; }, whole);
  c.bans = to_map<UserId, Ban>(s.bans, [](const Ban& r) { return r.user; }, whole);
  c.files = to_map<FileId, FileMeta>(s.files, [](const FileMeta& r) { return r.id; }, whole);
  c.conversations =
      to_map<ChannelId, Conversation>(s.conversations, [](const Conversation& r) { return r.id; }, whole);
  return c;
}

Snapshot empty_snapshot() { return Snapshot{}; }

Snapshot take_initial_snapshot(std::unique_ptr<Snapshot>& held) {
  if (!held) return empty_snapshot();
  Snapshot s = std::move(*held);
  held.reset();
  return s;
}

std::uint32_t next_position(const Community& c, std::optional<CategoryId> category) {
  std::uint32_t next = 0;
  for (const auto& [id, ch] : c.channels) {
    if (ch.channel.category != category) continue;
    // Siblings at 0 and 4 give 5: gaps are not filled.
    std::uint32_t p = ch.position == kMaxPosition ? kMaxPosition : ch.position + 1;
    next = std::max(next, p);
  }
  return next;
}

void purge_member(Community& c, UserId user) {
  c.members.erase(user);
  c.voice_states.erase(user);
  // A conversation whose member list was already empty goes as well, even if the user was never in
  // it. Bans and invites are left alone.
  for (auto it = c.conversations.begin(); it != c.conversations.end();) {
    auto& m = it->second.members;
    m.erase(std::remove(m.begin(), m.end(), user), m.end());
    if (m.empty())
      it = c.conversations.erase(it);
    else
      ++it;
  }
}

}  // namespace orvanta
