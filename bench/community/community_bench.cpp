// The community's hot paths: applying gateway events to a large server, and
// rebuilding plus writing the view after each one.
//
//   community_bench --benchmark_filter=ApplyEvents   events per second
//   community_bench --benchmark_filter=ServerView    ms per view
#include <random>

#include <benchmark/benchmark.h>

#include "client/view/serialize.hpp"
#include "client/view/server_view.hpp"
#include "community/apply_event.hpp"

namespace orvanta {
namespace {

constexpr std::uint64_t kMembers = 10000;
constexpr std::uint64_t kRoles = 50;
constexpr std::uint64_t kCategories = 25;

// A server of `members` members with a mix of roles, scoped roles, overrides,
// voice states, invites and conversations.
Snapshot big_server(std::uint64_t members, std::uint64_t channels) {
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
    role.permissions = Permissions{r == 1 ? 0x7u : (rng() & 0x3FFFFF & ~Permissions::ADMINISTRATOR)};
    if (r % 3 == 0) role.color = Color{static_cast<std::uint8_t>(r), 0x40, 0x80};
    s.roles.push_back(role);
  }
  for (std::uint64_t k = 1; k <= kCategories; ++k) {
    s.categories.push_back(Category{CategoryId{k}, "Category " + std::to_string(k), static_cast<std::uint32_t>(k)});
    s.category_overrides.push_back(CategoryOverrides{
        CategoryId{k},
        {Override{OverrideTarget{TargetEveryone{}}, Permissions{0}, Permissions{k % 4 == 0 ? 1u : 4u}},
         Override{OverrideTarget{RoleId{k + 1}}, Permissions{1 | 4}, Permissions{0}}}});
  }
  for (std::uint64_t c = 1; c <= channels; ++c) {
    ChannelInfo ch;
    ch.channel.id = ChannelId{1000 + c};
    if (c % 10 != 0) ch.channel.category = CategoryId{c % kCategories + 1};
    if (c % 5 == 0)
      ch.channel.overrides = {Override{OverrideTarget{RoleId{c % kRoles + 1}}, Permissions{2}, Permissions{4}},
                              Override{OverrideTarget{UserId{c * 7 % members + 1}}, Permissions{4}, Permissions{0}}};
    ch.name = "channel-" + std::to_string(c);
    ch.kind = c % 7 == 0 ? ChannelKind::Voice : ChannelKind::Text;
    ch.position = static_cast<std::uint32_t>(c);
    s.channels.push_back(ch);
  }
  static const char* kNames[] = {"Anna", "bernd", "Çağla", "dora", "Émile", "fritz", "Σοφία", "hanna"};
  for (std::uint64_t u = 1; u <= members; ++u) {
    MemberInfo m;
    m.member.user = UserId{u};
    m.member.assignments.push_back(RoleAssignment{RoleId{1}, Scope{ScopeServer{}}});
    for (std::uint64_t i = rng() % 3; i > 0; --i)
      m.member.assignments.push_back(RoleAssignment{RoleId{rng() % kRoles + 1}, Scope{ScopeServer{}}});
    if (u % 17 == 0) m.member.assignments.push_back(RoleAssignment{RoleId{rng() % kRoles + 1}, Scope{ChannelId{1000 + u % channels + 1}}});
    m.profile.username = std::string(kNames[u % 8]) + std::to_string(u);
    if (u % 4 == 0) m.profile.display_name = "Display " + std::to_string(rng() % 100000);
    s.members.push_back(m);
    if (u % 20 == 0) s.voice_states.push_back(VoiceStateEntry{UserId{u}, VoiceState{ChannelId{1007}, u % 40 == 0}});
  }
  for (std::uint64_t i = 1; i <= 50; ++i)
    s.invites.push_back(Invite{InviteId{i}, "inv" + std::to_string(i), UserId{1}, i * 1000, std::nullopt, 10, 0,
                               std::nullopt});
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
  std::uint64_t next_user = kMembers + 1;
  std::uint64_t next_channel = 5000;
  for (std::uint64_t i = 0; i < count; ++i) {
    UserId user{rng() % kMembers + 1};
    switch (rng() % 20) {
      case 0: case 1: case 2: case 3:
        out.emplace_back(ev::VoiceStateChanged{user, rng() % 2 ? std::optional(ChannelId{1007}) : std::nullopt, true});
        break;
      case 4: case 5: case 6:
        out.emplace_back(ev::MessageCreated{MessageId{i}, ChannelId{1001}, user, MessageBody{Plaintext{"hello"}}});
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
        out.emplace_back(ev::MemberLeft{UserId{rng() % (next_user - 1) + 1}});
        break;
      case 15:
        out.emplace_back(ev::ChannelCreated{ChannelId{next_channel++}, CategoryId{rng() % kCategories + 1}, "new",
                                            ChannelKind::Text, {}});
        break;
      case 16:
        out.emplace_back(ev::ChannelUpdated{ChannelId{1000 + rng() % 500 + 1}, CategoryId{rng() % kCategories + 1},
                                            "moved"});
        break;
      case 17:
        out.emplace_back(ev::InviteUsed{user, InviteId{rng() % 50 + 1}, UserId{1}});
        break;
      case 18:
        out.emplace_back(ev::MemberVoiceModerated{UserId{1}, user, true, false});
        break;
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
    Community c = base;
    state.ResumeTiming();
    for (const auto& e : events) apply_event(c, e);
    benchmark::DoNotOptimize(c.members.size());
    state.PauseTiming();
    { Community drop = std::move(c); }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
}
BENCHMARK(ApplyEvents)->Unit(benchmark::kMillisecond);

void ServerView(benchmark::State& state) {
  const Community c = community_from_snapshot(big_server(kMembers, 500));
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    serialize_server_view(out, build_server_view(c, UserId{2}));
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(ServerView)->Unit(benchmark::kMillisecond);

void BuildViewOnly(benchmark::State& state) {
  const Community c = community_from_snapshot(big_server(kMembers, 500));
  for (auto _ : state) benchmark::DoNotOptimize(build_server_view(c, UserId{2}));
}
BENCHMARK(BuildViewOnly)->Unit(benchmark::kMillisecond);

void SnapshotToCommunity(benchmark::State& state) {
  const Snapshot s = big_server(kMembers, 500);
  for (auto _ : state) benchmark::DoNotOptimize(community_from_snapshot(s));
}
BENCHMARK(SnapshotToCommunity)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvanta

BENCHMARK_MAIN();
