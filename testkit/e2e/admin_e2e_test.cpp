// An owner administers a server through the real programs: a category,
// channels, a role given within a scope, permission overrides, then a kick
// and a ban of a member. Each command sends exactly its request; the
// member's program follows the changes and ends its session on the kick and
// the ban; the owner's state shows every change.
#include "testkit/e2e/e2e_support.hpp"

namespace orvanta::e2e {
namespace {

class AdminE2e : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      for (auto* p : {alice.get(), bob.get()})
        if (p) std::cerr << "--- program log " << p->home() << "\n" << p->log() << "\n";
    }
  }

  std::unique_ptr<HeadlessProcess> logged_in(const std::string& user) {
    auto p = std::make_unique<HeadlessProcess>(testkit::HeadlessOptions{.home = home.sub(user)});
    Json reply = p->call("connect", connect_args(server.http_url(), user));
    EXPECT_TRUE(reply.contains("ok")) << reply.dump() << "\n" << p->log();
    return p;
  }

  // Waits until the program's latest state view satisfies `done`; returns it.
  static Json state_where(HeadlessProcess& p, const std::function<bool(const Json& view)>& done) {
    Json latest;
    p.wait_events([&](const std::vector<HeadlessEvent>& events) {
      for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (it->name != "orvanta://state") continue;
        latest = it->payload["view"];
        return done(latest);
      }
      return false;
    });
    return latest;
  }

  // The one request recorded for `path` since `since`, as "METHOD body".
  std::string request_to(const std::string& path, uint64_t since) {
    auto found = requests_to(server, "/api/v1" + path, since);
    if (found.size() != 1) return "<" + std::to_string(found.size()) + " requests>";
    std::string line = found[0]["method"].get<std::string>();
    if (!found[0]["body"].get<std::string>().empty()) line += " " + found[0]["body"].get<std::string>();
    return line;
  }

  TestHome home;
  TestServer server{testkit::TestServerOptions{.seed = text_client_seed()}};
  std::unique_ptr<HeadlessProcess> alice, bob;
};

bool answered_null(const Json& answer) { return answer.contains("ok") && answer["ok"].is_null(); }

const Json* find_id(const Json& list, uint64_t id, const char* key = "id") {
  for (const auto& e : list)
    if (e.contains(key) && e[key] == id) return &e;
  return nullptr;
}

TEST_F(AdminE2e, OwnerBuildsStructureThenKicksAndBansAMember) {
  alice = logged_in("alice");
  bob = logged_in("bob");
  ASSERT_TRUE(wait_sessions(server, 2));
  const uint64_t since = last_seq(server);

  Json answer = alice->call("create_category", {{"instance", 1}, {"name", "Projekte"}});
  ASSERT_TRUE(answer["ok"].is_number_unsigned()) << answer.dump();
  const uint64_t category = answer["ok"];
  answer = alice->call("create_channel", {{"instance", 1}, {"name", "planung"}, {"kind", "text"}, {"category", category}});
  ASSERT_TRUE(answer["ok"].is_number_unsigned()) << answer.dump();
  const uint64_t text = answer["ok"];
  answer = alice->call("create_channel", {{"instance", 1}, {"name", "sprache"}, {"kind", "voice"}, {"category", nullptr},
                                          {"overrides", Json::array()}});
  ASSERT_TRUE(answer["ok"].is_number_unsigned()) << answer.dump();
  const uint64_t voice = answer["ok"];
  answer = alice->call("create_role", {{"instance", 1}, {"name", "Moderator"}, {"color", "#3366CC"}, {"position", 1},
                                       {"permissions", 6}});
  ASSERT_TRUE(answer["ok"].is_number_unsigned()) << answer.dump();
  const uint64_t role = answer["ok"];
  const Json scope = {{"type", "category"}, {"id", category}};
  EXPECT_TRUE(answered_null(alice->call("set_member_role", {{"instance", 1}, {"user", 2}, {"role", role}, {"assigned", true}, {"scope", scope}})));
  const Json role_override = Json::array({{{"target", {{"type", "role"}, {"id", role}}}, {"allow", 1}, {"deny", 0}}});
  const Json everyone_override = Json::array({{{"target", {"everyone", nullptr}}, {"allow", 0}, {"deny", 1}}});
  EXPECT_TRUE(answered_null(alice->call("set_overrides", {{"instance", 1}, {"channel", text}, {"category", nullptr}, {"overrides", role_override}})));
  EXPECT_TRUE(answered_null(alice->call("set_overrides", {{"instance", 1}, {"channel", nullptr}, {"category", category},
                                          {"overrides", everyone_override}})));

  // Exactly the requests of the commands.
  const std::string k = std::to_string(category), r = std::to_string(role);
  EXPECT_EQ(request_to("/categories", since), R"(POST {"name":"Projekte"})");
  auto channels = requests_to(server, "/api/v1/channels", since);
  ASSERT_EQ(channels.size(), 2u);
  EXPECT_EQ(channels[0]["body"], R"({"name":"planung","kind":"text","category":)" + k + "}");
  EXPECT_EQ(channels[1]["body"], R"({"name":"sprache","kind":"voice","category":null})");
  EXPECT_EQ(request_to("/roles", since), R"(POST {"name":"Moderator","color":"#3366cc","position":1,"permissions":6})");
  EXPECT_EQ(request_to("/members/2/roles", since),
            R"(POST {"role":)" + r + R"(,"scope":{"type":"category","id":)" + k + "}}");
  EXPECT_EQ(request_to("/channels/" + std::to_string(text) + "/overrides", since),
            R"(PUT {"overrides":[{"target":{"type":"role","id":)" + r + R"(},"allow":1,"deny":0}]})");
  EXPECT_EQ(request_to("/categories/" + k + "/overrides", since),
            R"(PUT {"overrides":[{"target":{"type":"everyone"},"allow":0,"deny":1}]})");

  // The owner's view shows the whole structure.
  auto structure_done = [&](const Json& v) {
    const Json* cat = find_id(v["categories"], category);
    const Json* bob_view = find_id(v["members"], 2, "user");
    return cat && !(*cat)["channels"].empty() && !(*cat)["overrides"].empty() && !(*cat)["channels"][0]["overrides"].empty() && find_id(v["uncategorized"], voice) &&
           find_id(v["roles"], role) && bob_view && !(*bob_view)["scoped_roles"].empty();
  };
  Json view = state_where(*alice, structure_done);
  ASSERT_TRUE(structure_done(view)) << view.dump(1);
  const Json& cat = *find_id(view["categories"], category);
  EXPECT_EQ(cat["name"], "Projekte");
  EXPECT_EQ(cat["channels"][0]["id"], text);
  EXPECT_EQ(cat["channels"][0]["name"], "planung");
  EXPECT_EQ(cat["channels"][0]["overrides"],
            Json::array({{{"target", {{"type", "role"}, {"id", role}}}, {"allow", 1}, {"deny", 0}}}));
  EXPECT_EQ(cat["overrides"], Json::array({{{"target", {{"type", "everyone"}}}, {"allow", 0}, {"deny", 1}}}));
  EXPECT_EQ((*find_id(view["uncategorized"], voice))["kind"], "voice");
  EXPECT_EQ((*find_id(view["roles"], role))["color"], "#3366cc");
  EXPECT_EQ((*find_id(view["members"], 2, "user"))["scoped_roles"], Json::array({{{"role", role}, {"scope", scope}}}));

  // The member's program follows the changes it may see: the category is
  // closed to everyone, but the new voice channel, the role and the
  // member's own assignment reach it.
  auto member_done = [&](const Json& v) {
    const Json* me = find_id(v["members"], 2, "user");
    return find_id(v["uncategorized"], voice) && find_id(v["roles"], role) && me && !(*me)["scoped_roles"].empty();
  };
  Json bob_view = state_where(*bob, member_done);
  EXPECT_TRUE(member_done(bob_view)) << bob_view.dump(1);

  // A member who is not the owner is refused by the server.
  EXPECT_EQ(bob->call("create_category", {{"instance", 1}, {"name", "x"}})["err"],
            (Json{{"code", "forbidden"}, {"detail", "Nur der Besitzer darf das"}}));

  // A kick ends the member's session with its reason; the account stays.
  const std::size_t bob_from = bob->event_count();
  EXPECT_TRUE(answered_null(alice->call("member_kick", {{"instance", 1}, {"user", 2}, {"reason", "Zu laut"}})));
  EXPECT_EQ(request_to("/members/2/kick", since), R"(POST {"reason":"Zu laut"})");
  auto kicked = bob->wait_event("orvanta://connection");
  ASSERT_TRUE(kicked) << event_names(bob->events_since(bob_from));
  EXPECT_EQ(kicked->payload["status"],
            (Json{{"state", "disconnected"}, {"reason", {{"code", "kicked"}, {"detail", "Zu laut"}}}}));

  // Back again, then banned: the session ends for good and the owner's view
  // lists the ban instead of the member.
  EXPECT_TRUE(answered_null(bob->call("reconnect_instance", {{"instance", 1}})));
  ASSERT_TRUE(bob->wait_event("orvanta://connection"));
  ASSERT_TRUE(wait_sessions(server, 2));
  EXPECT_TRUE(answered_null(alice->call("member_ban", {{"instance", 1}, {"user", 2}})));
  EXPECT_EQ(request_to("/bans/2", since), "PUT {}");
  auto banned = bob->wait_event("orvanta://connection");
  ASSERT_TRUE(banned) << event_names(bob->events_since(bob_from));
  EXPECT_EQ(banned->payload["status"]["reason"]["code"], "banned");
  view = state_where(*alice, [](const Json& v) { return !v["bans"].empty(); });
  ASSERT_EQ(view["bans"].size(), 1u) << view.dump(1);
  EXPECT_EQ(view["bans"][0]["user"], 2);
  EXPECT_FALSE(find_id(view["members"], 2, "user"));

  // The moderation log names both, oldest first, with and without reason.
  answer = alice->call("moderation_log", {{"instance", 1}});
  ASSERT_TRUE(answer["ok"].is_array()) << answer.dump();
  ASSERT_EQ(answer["ok"].size(), 2u) << answer.dump();
  EXPECT_EQ(answer["ok"][0]["action"], "kick");
  EXPECT_EQ(answer["ok"][0]["reason"], "Zu laut");
  EXPECT_EQ(answer["ok"][1]["action"], "ban");
  EXPECT_FALSE(answer["ok"][1].contains("reason"));
  EXPECT_EQ(answer["ok"][1]["username"], "bob");
}

TEST_F(AdminE2e, BotTokenIsAnsweredOnceAndNeverLogged) {
  alice = logged_in("alice");
  Json created = alice->call("bots_create", {{"instance", 1}, {"username", "helfer"}});
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  const std::string token = created["ok"]["token"];
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(created["ok"]["bot"]["username"], "helfer");
  EXPECT_TRUE(created["ok"]["bot"]["user"].is_null());

  Json listed = alice->call("bots_list", {{"instance", 1}});
  ASSERT_TRUE(listed["ok"].is_array()) << listed.dump();
  ASSERT_EQ(listed["ok"].size(), 1u);
  EXPECT_EQ(listed["ok"][0], created["ok"]["bot"]);
  EXPECT_EQ(listed.dump().find(token), std::string::npos);

  EXPECT_EQ(alice->call("bots_create", {{"instance", 1}, {"username", "helfer"}})["err"]["code"], "conflict");
  EXPECT_TRUE(answered_null(alice->call("bots_delete", {{"instance", 1}, {"bot", created["ok"]["bot"]["id"]}})));
  EXPECT_EQ(alice->call("bots_list", {{"instance", 1}})["ok"], Json::array());

  ASSERT_EQ(alice->finish(), 0);
  EXPECT_EQ(alice->log().find(token), std::string::npos);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(alice->home()))
    if (entry.is_regular_file()) EXPECT_EQ(slurp(entry.path()).find(token), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace orvanta::e2e
