// The community's hot paths: applying gateway events to a large server, and
// rebuilding plus writing the view after each one.
//
//   community_bench --benchmark_filter=ApplyEvents   events per second
//   community_bench --benchmark_filter=ServerView    ms per view
//   community_bench --benchmark_filter=MemberList    the member list alone, by the
//                                                    writer and by a hand-written one
#include <charconv>
#include <random>

#include <benchmark/benchmark.h>

#include "client/view/serialize.hpp"
#include "client/view/server_view.hpp"
#include "community/apply_event.hpp"

namespace orvanta {
namespace {

// Builds a synthetic community from fixed random seeds and times four things on it: applying a
// stream of events, building a view, writing that view as JSON, and loading the snapshot itself.
// big_server makes the snapshot, community_from_snapshot turns it into a Community, and event_mix
// makes events whose ids are drawn to fit that snapshot, so the id ranges of the two generators
// must change together. The reference namespace is a second JSON writer for the member list, and
// its output must match the serializer's byte for byte. Setup is kept out of the timed loops.
constexpr std::uint64_t kMembers = 10000;
constexpr std::uint64_t kRoles = 50;
constexpr std::uint64_t kCategories = 25;

// A server of `members` members with a mix of roles, scoped roles, overrides,
// voice states, invites and conversations.
Snapshot big_server(std::uint64_t members, std::uint64_t channels) {
  // The fixed seed gives the same server on every run, so timings can be compared. Adding,
  // removing or reordering a draw from rng changes everything generated after it.
  std::mt19937_64 rng(7);
  Snapshot s;
  s.name = "Benchmark";
  s.owner = UserId{1};
  s.default_role = RoleId{1};
  for (std::uint64_t r = 1; r <= kRoles; ++r) {
    Role role;
    role.id = RoleId{r};
    role.name = "role " + std::to_string(r);
    role.position = static_cast<std::uint32_t>(r);
    // Role 1, the default role, gets a fixed value and draws nothing from rng. The others get 22
    // random bits with the ADMINISTRATOR bit cleared, so no generated role holds it at the start.
    role.permissions = Permissions{r == 1 ? 0x7u : (rng() & 0x3FFFFF & ~Permissions::ADMINISTRATOR)};
    if (r % 3 == 0) role.color = Color{static_cast<std::uint8_t>(r), 0x40, 0x80};
    s.roles.push_back(role);
  }
  for (std::uint64_t k = 1; k <= kCategories; ++k) {
    s.categories.push_back(Category{CategoryId{k}, "Category " + std::to_string(k), static_cast<std::uint32_t>(k)});
    // The role target k + 1 runs from 2 to 26, which stays within the 50 roles made above.
    s.category_overrides.push_back(CategoryOverrides{
        CategoryId{k},
        {Override{OverrideTarget{TargetEveryone{}}, Permissions{0}, Permissions{k % 4 == 0 ? 1u : 4u}},
         Override{OverrideTarget{RoleId{k + 1}}, Permissions{1 | 4}, Permissions{0}}}});
  }
  for (std::uint64_t c = 1; c <= channels; ++c) {
    ChannelInfo ch;
    ch.channel.id = ChannelId{1000 + c};
    // Every tenth channel stays outside the categories. The rest rotate through ids 1 to 25:
    // channel 24 goes to category 25, channel 26 to category 2.
    if (c % 10 != 0) ch.channel.category = CategoryId{c % kCategories + 1};
    if (c % 5 == 0)
      ch.channel.overrides = {Override{OverrideTarget{RoleId{c % kRoles + 1}}, Permissions{2}, Permissions{4}},
                              Override{OverrideTarget{UserId{c * 7 % members + 1}}, Permissions{4}, Permissions{0}}};
    ch.name = "channel-" + std::to_string(c);
    // Channel 7 becomes ChannelId 1007, a voice channel, and channel 1 becomes 1001, a text
    // channel. The voice states below and the events in event_mix use these two ids, so `channels`
    // must be at least 7.
    ch.kind = c % 7 == 0 ? ChannelKind::Voice : ChannelKind::Text;
    ch.position = static_cast<std::uint32_t>(c);
    s.channels.push_back(ch);
  }
  // Mixed case and multi-byte UTF-8 names, picked by u % 8: user 1 is "bernd1", user 8 is "Anna8".
  static const char* kNames[] = {"Anna", "bernd", "Çağla", "dora", "Émile", "fritz", "Σοφία", "hanna"};
  for (std::uint64_t u = 1; u <= members; ++u) {
    MemberInfo m;
    m.member.user = UserId{u};
    m.member.assignments.push_back(RoleAssignment{RoleId{1}, Scope{ScopeServer{}}});
    // The initializer draws once, giving zero to two extra roles, and the loop counts down from
    // it. The picks are independent, so one may repeat role 1 or an earlier pick.
    for (std::uint64_t i = rng() % 3; i > 0; --i)
      m.member.assignments.push_back(RoleAssignment{RoleId{rng() % kRoles + 1}, Scope{ScopeServer{}}});
    // Every 17th member also holds a role in a single channel. The id stays within the channels
    // made above: with 500 channels, user 17 gets 1018 and user 500 would map to 1001. `channels`
    // must not be zero here.
    if (u % 17 == 0) m.member.assignments.push_back(RoleAssignment{RoleId{rng() % kRoles + 1}, Scope{ChannelId{1000 + u % channels + 1}}});
    m.profile.username = std::string(kNames[u % 8]) + std::to_string(u);
    if (u % 4 == 0) m.profile.display_name = "Display " + std::to_string(rng() % 100000);
    s.members.push_back(m);
    // One member in 20 sits in voice channel 1007, 500 of 10 000, with the flag set for every
    // second one of them.
    if (u % 20 == 0) s.voice_states.push_back(VoiceStateEntry{UserId{u}, VoiceState{ChannelId{1007}, u % 40 == 0}});
  }
  for (std::uint64_t i = 1; i <= 50; ++i)
    s.invites.push_back(Invite{InviteId{i}, "inv" + std::to_string(i), UserId{1}, i * 1000, std::nullopt, 10, 0,
                               std::nullopt});
  // Conversation ids start at 900001, clear of the server channels from 1001 and of those
  // event_mix creates from 5000. User 2, for whom the benchmarks build their views, takes part in
  // all of them.
  for (std::uint64_t i = 1; i <= 100; ++i)
    s.conversations.push_back(Conversation{ChannelId{900000 + i}, {UserId{2}, UserId{i + 10}}, std::nullopt, 0});
  return s;
}

// 100 000 events in a realistic mix: mostly voice, messages, reactions and
// profile changes; some role and channel changes; a few cascades.
std::vector<DomainEvent> event_mix(std::uint64_t count) {
  namespace ev = domain_event;
  std::mt19937_64 rng(11);
  std::vector<DomainEvent> out;
  out.reserve(count);
  // Newcomers are numbered from 10001, just past the members of big_server, so a join never reuses
  // an existing id.
  std::uint64_t next_user = kMembers + 1;
  std::uint64_t next_channel = 5000;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Drawn for every event, even for kinds that ignore it. Nothing tracks departures, so a later
    // event can name a user who has already left.
    UserId user{rng() % kMembers + 1};
    // Each of the 20 slots is about 5% of the events, so the number of case labels sets the share:
    // four for voice make 20%, three for messages 15%.
    switch (rng() % 20) {
      case 0: case 1: case 2: case 3:
        out.emplace_back(ev::VoiceStateChanged{user, rng() % 2 ? std::optional(ChannelId{1007}) : std::nullopt, true});
        break;
      case 4: case 5: case 6:
        // The loop index is the message id, so no two created messages share one.
        out.emplace_back(ev::MessageCreated{{MessageId{i}, ChannelId{1001}, user, MessageBody{Plaintext{"hello"}}}});
        break;
      case 7: case 8:
        out.emplace_back(ev::ReactionAdded{MessageId{i}, ChannelId{1001}, user, EmojiRef{EmojiRef::Unicode{"👍"}}});
        break;
      case 9: case 10:
        out.emplace_back(ev::ProfileUpdated{user, Profile{"renamed" + std::to_string(i)}});
        break;
      case 11:
        out.emplace_back(ev::RoleAssigned{user, RoleAssignment{RoleId{rng() % kRoles + 1}, Scope{ScopeServer{}}}});
        break;
      case 12:
        out.emplace_back(ev::RoleUnassigned{user, RoleAssignment{RoleId{rng() % kRoles + 1}, Scope{ScopeServer{}}}});
        break;
      case 13:
        out.emplace_back(ev::MemberJoined{UserId{next_user++}, Profile{"newcomer"}});
        break;
      case 14:
        // Draws from every id handed out so far, newcomers included: after two joins next_user is
        // 10003 and the range is 1 to 10002.
        out.emplace_back(ev::MemberLeft{UserId{rng() % (next_user - 1) + 1}});
        break;
      case 15:
        out.emplace_back(ev::ChannelCreated{ChannelId{next_channel++}, CategoryId{rng() % kCategories + 1}, "new",
                                            ChannelKind::Text, {}});
        break;
      case 16:
        // Covers ids 1001 to 1500, so the server must be built with 500 channels, as ApplyEvents
        // does.
        out.emplace_back(ev::ChannelUpdated{ChannelId{1000 + rng() % 500 + 1}, CategoryId{rng() % kCategories + 1},
                                            "moved"});
        break;
      case 17:
        out.emplace_back(ev::InviteUsed{user, InviteId{rng() % 50 + 1}, UserId{1}});
        break;
      case 18:
        out.emplace_back(ev::MemberVoiceModerated{UserId{1}, user, true, false});
        break;
      // Slot 19 draws again: one time in 20 it deletes the channel id handed out last, otherwise
      // it replaces a role's name, position and permissions. 1/20 of 1/20 gives the one in 400.
      default:
        // A cascade scanning every member (about one event in 400).
        if (rng() % 20 == 0)
          out.emplace_back(ev::ChannelDeleted{ChannelId{next_channel - 1}});
        else
          out.emplace_back(ev::RoleUpdated{Role{RoleId{rng() % kRoles + 1}, "changed", std::nullopt,
                                                static_cast<std::uint32_t>(rng() % 60), Permissions{rng()}}});
    }
  }
  return out;
}

void ApplyEvents(benchmark::State& state) {
  const Community base = community_from_snapshot(big_server(kMembers, 500));
  const std::vector<DomainEvent> events = event_mix(100000);
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration works on its own copy, because the events change the community and a second
    // pass would otherwise start from the end state of the first. The copy is made while the clock
    // is stopped.
    Community c = base;
    state.ResumeTiming();
    for (const auto& e : events) apply_event(c, e);
    benchmark::DoNotOptimize(c.members.size());
    // Moving c into a block-scoped object destroys the bulk of its data here, with the clock
    // stopped, rather than at the end of the iteration when it is running again.
    state.PauseTiming();
    { Community drop = std::move(c); }
    state.ResumeTiming();
  }
  // Counts single events, 100 000 per iteration, so the reported items per second are events per
  // second.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
}
BENCHMARK(ApplyEvents)->Unit(benchmark::kMillisecond);

// The member list as the hand-written writer that the record-driven one
// replaced wrote it: the reference the member list benchmarks compare with.
namespace reference {

// Adds no quotes and escapes nothing; text from members goes through string() instead.
void raw(std::string& out, std::string_view s) { out.append(s); }

void u64(std::string& out, std::uint64_t v) {
  // The largest 64-bit value has 20 digits, so 24 bytes always suffice and the result's error code
  // needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void boolean(std::string& out, bool v) { out.append(v ? "true" : "false"); }

// Copies unescaped stretches in one append instead of byte by byte. `run` marks the start of the
// stretch not yet written: for a"b the quote at index 1 flushes "a" and sets run to 2, and the
// append after the loop writes "b".
void string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Without the cast, bytes of multi-byte UTF-8 characters would be negative where char is
    // signed, and would pass for control characters. As unsigned values they are 0x80 or more and
    // are copied unchanged.
    unsigned char ch = static_cast<unsigned char>(s[i]);
    if (ch >= 0x20 && ch != '"' && ch != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (ch) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[ch >> 4], kHex[ch & 15]};
        out.append(esc, 6);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

// The key is not escaped, so it must be plain text such as the literals passed below.
void key(std::string& out, std::string_view k) {
  out.push_back('"');
  out.append(k);
  out.append("\":");
}

template <class Tag>
void opt_id(std::string& out, const std::optional<Id<Tag>>& v) {
  if (v)
    u64(out, v->value);
  else
    raw(out, "null");
}

void opt_string(std::string& out, const std::optional<std::string>& v) {
  if (v)
    string(out, *v);
  else
    raw(out, "null");
}

// The comma goes before each element but the first, so an empty list gives [] and none trails.
// `each` must append exactly one JSON value.
template <class List, class Fn>
void array(std::string& out, const List& list, Fn each) {
  out.push_back('[');
  bool first = true;
  for (const auto& e : list) {
    if (!first) out.push_back(',');
    first = false;
    each(e);
  }
  out.push_back(']');
}

void typed_id(std::string& out, std::string_view type, std::uint64_t id) {
  raw(out, "{\"type\":\"");
  raw(out, type);
  raw(out, "\",\"id\":");
  u64(out, id);
  out.push_back('}');
}

// Writes key and value together, with null for no colour. The colour of role 3 (3, 0x40, 0x80)
// comes out as "#034080".
void color_field(std::string& out, const std::optional<Color>& color) {
  key(out, "color");
  if (!color) {
    raw(out, "null");
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  const Color c = *color;
  // Holds both quotes and no terminating zero, hence the explicit length in the append.
  char s[9] = {'"', '#', kHex[c.r >> 4], kHex[c.r & 15], kHex[c.g >> 4], kHex[c.g & 15], kHex[c.b >> 4],
               kHex[c.b & 15], '"'};
  out.append(s, 9);
}

// A scope that is neither a channel nor a category is written as the server, which has no id.
void scope_field(std::string& out, const Scope& scope) {
  key(out, "scope");
  if (const ChannelId* c = std::get_if<ChannelId>(&scope))
    typed_id(out, "channel", c->value);
  else if (const CategoryId* k = std::get_if<CategoryId>(&scope))
    typed_id(out, "category", k->value);
  else
    raw(out, "{\"type\":\"server\"}");
}

void verdict(std::string& out, std::string_view k, ModerationVerdict v) {
  key(out, k);
  out.push_back('"');
  raw(out, verdict_name(v));
  out.push_back('"');
}

// Field order and the treatment of absent values are part of the contract, since MemberList
// compares the bytes. A field added to the serializer's member output must be added here in the
// same place.
void member_object(std::string& out, const MemberView& m) {
  raw(out, "{\"user\":");
  u64(out, m.user.value);
  raw(out, ",\"username\":");
  string(out, m.username);
  raw(out, ",\"display_name\":");
  opt_string(out, m.display_name);
  raw(out, ",\"about\":");
  opt_string(out, m.about);
  raw(out, ",\"bot\":");
  boolean(out, m.bot);
  raw(out, ",\"owner\":");
  boolean(out, m.owner);
  out.push_back(',');
  color_field(out, m.color);
  raw(out, ",\"roles\":");
  array(out, m.roles, [&](RoleId r) { u64(out, r.value); });
  raw(out, ",\"scoped_roles\":");
  array(out, m.scoped_roles, [&](const RoleAssignment& a) {
    raw(out, "{\"role\":");
    u64(out, a.role.value);
    out.push_back(',');
    scope_field(out, a.scope);
    out.push_back('}');
  });
  raw(out, ",\"hoist\":");
  opt_id(out, m.hoist);
  // An absent avatar drops the key altogether, unlike display_name, about, color and hoist, which
  // are written as null.
  if (m.avatar) {
    raw(out, ",\"avatar\":");
    u64(out, m.avatar->value);
  }
  raw(out, ",\"server_muted\":");
  boolean(out, m.server_muted);
  raw(out, ",\"server_deafened\":");
  boolean(out, m.server_deafened);
  out.push_back(',');
  verdict(out, "kick", m.kick);
  out.push_back(',');
  verdict(out, "ban", m.ban);
  out.push_back(',');
  verdict(out, "mute", m.mute);
  out.push_back(',');
  verdict(out, "move", m.move);
  out.push_back('}');
}

// Writes the "members" key and its array without enclosing braces, so the result is a fragment of
// an object and not a JSON document.
void member_view(std::string& out, const std::vector<MemberView>& members) {
  key(out, "members");
  array(out, members, [&](const MemberView& m) { member_object(out, m); });
}

}  // namespace reference

void ServerView(benchmark::State& state) {
  const Community c = community_from_snapshot(big_server(kMembers, 500));
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // clear() keeps the string's capacity in practice, so later iterations measure writing rather
    // than growing the buffer.
    out.clear();
    serialize_server_view(out, build_server_view(c, UserId{2}));
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(ServerView)->Unit(benchmark::kMillisecond);

// The member list alone (most of the view's JSON), by the writer and by the
// hand-written reference; the reference must write the same bytes.
template <void (*Write)(std::string&, const std::vector<MemberView>&)>
void MemberList(benchmark::State& state) {
  const Community c = community_from_snapshot(big_server(kMembers, 500));
  // Built once before the loop, so only the writing is timed.
  const auto view = build_server_view(c, UserId{2});
  std::string expected;
  serialize_member_view(expected, view.members);
  std::string out;
  for (auto _ : state) {
    out.clear();
    Write(out, view.members);
    benchmark::DoNotOptimize(out.data());
  }
  // Checked after the loop, outside the timing, on the output of the last iteration. A mismatch
  // marks the benchmark as failed instead of reporting a time for different output.
  if (out != expected) state.SkipWithError("the member list differs from the writer's");
  state.counters["json_bytes"] = static_cast<double>(out.size());
}
void MemberListJson(benchmark::State& state) {
  // The cast names the overload that takes the member vector, matching the template's parameter.
  MemberList<static_cast<void (*)(std::string&, const std::vector<MemberView>&)>(serialize_member_view)>(state);
}
BENCHMARK(MemberListJson)->Unit(benchmark::kMillisecond);
void MemberListJsonHandWritten(benchmark::State& state) { MemberList<reference::member_view>(state); }
BENCHMARK(MemberListJsonHandWritten)->Unit(benchmark::kMillisecond);

void BuildViewOnly(benchmark::State& state) {
  const Community c = community_from_snapshot(big_server(kMembers, 500));
  // The temporary view is also destroyed within the timed loop, as in ServerView, so the
  // difference between the two is roughly the cost of writing the JSON.
  for (auto _ : state) benchmark::DoNotOptimize(build_server_view(c, UserId{2}));
}
BENCHMARK(BuildViewOnly)->Unit(benchmark::kMillisecond);

void SnapshotToCommunity(benchmark::State& state) {
  const Snapshot s = big_server(kMembers, 500);
  // Includes destroying the resulting community, which ApplyEvents leaves out of its own timing.
  for (auto _ : state) benchmark::DoNotOptimize(community_from_snapshot(s));
}
BENCHMARK(SnapshotToCommunity)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvanta

// Defines main, so it has to stand outside the namespaces.
BENCHMARK_MAIN();
