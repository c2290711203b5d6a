// An owner administers a server through the real programs: a category,
// channels, a role given within a scope, permission overrides, then a kick
// and a ban of a member. Each command sends exactly its request; the
// member's program follows the changes and ends its session on the kick and
// the ban; the owner's state shows every change.
#include "testkit/e2e/e2e_support.hpp"

namespace orvanta::e2e {
namespace {

// Drives one or two headless client programs against a test server and compares three things: the
// answer to a command, the request the server recorded, and the state view the program reports
// afterwards. The fixture gives each test a server, a home and slots for two programs. A command's
// answer does not mean that the view has caught up, so tests poll the views through state_where
// before they compare details. Ids come from the answers or from the seed and are reused in later
// commands, which makes the order of the steps binding.
class AdminE2e : public ::testing::Test {
 protected:
  // Runs before the fixture's members are destroyed, so the logs can still be read. Either pointer
  // may be empty, since some tests start only alice.
  void TearDown() override {
    if (HasFailure()) {
      for (auto* p : {alice.get(), bob.get()})
        if (p) std::cerr << "--- program log " << p->home() << "\n" << p->log() << "\n";
    }
  }

  // Gives the user a folder of its own under the shared home. A refused connect is only an EXPECT
  // failure, because ASSERT cannot be used in a function that returns a value; the caller
  // therefore gets a program in either case.
  std::unique_ptr<HeadlessProcess> logged_in(const std::string& user) {
    auto p = std::make_unique<HeadlessProcess>(testkit::HeadlessOptions{.home = home.sub(user)});
    Json reply = p->call("connect", connect_args(server.http_url(), user));
    EXPECT_TRUE(reply.contains("ok")) << reply.dump() << "\n" << p->log();
    return p;
  }

  // Waits until the program's latest state view satisfies `done` (a failure
  // when it never does); returns that view.
  static Json state_where(HeadlessProcess& p, const std::function<bool(const Json& view)>& done) {
    // Filled from inside the predicate, so after a timeout it still holds the last view that was
    // judged, or null if no state event came at all.
    Json latest;
    const bool reached = p.wait_events([&](const std::vector<HeadlessEvent>& events) {
      // Searches from the newest event backwards and judges only the first state event it meets.
      // An older view that once satisfied `done` does not count if a later one no longer does.
      for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (it->name != "orvanta://state") continue;
        latest = it->payload["view"];
        return done(latest);
      }
      return false;
    });
    // The failure does not stop the test. The view is returned anyway, so callers that go on to
    // dereference parts of it should check it first.
    if (!reached) ADD_FAILURE() << "the state never got there; the latest view:\n" << latest.dump(1);
    return latest;
  }

  // The one request recorded for `path` since `since`, as "METHOD body".
  std::string request_to(const std::string& path, uint64_t since) {
    auto found = requests_to(server, "/api/v1" + path, since);
    // Zero or several requests give a text such as "<2 requests>", which no expected line equals,
    // so the comparison fails and shows the count.
    if (found.size() != 1) return "<" + std::to_string(found.size()) + " requests>";
    std::string line = found[0]["method"].get<std::string>();
    // An empty body leaves the method alone, which keeps it distinct from an empty object: "PUT"
    // against "PUT {}".
    if (!found[0]["body"].get<std::string>().empty()) line += " " + found[0]["body"].get<std::string>();
    return line;
  }

  // Members are destroyed in reverse order of declaration: the programs first, then the server
  // they talk to, then the home that holds their folders. Keep this order when adding members.
  TestHome home;
  TestServer server{testkit::TestServerOptions{.seed = text_client_seed()}};
  std::unique_ptr<HeadlessProcess> alice, bob;
};

// The key is tested before it is read, because indexing a const Json with a missing key is
// undefined. An error answer and an "ok" with a value both give false.
bool answered_null(const Json& answer) { return answer.contains("ok") && answer["ok"].is_null(); }

// Returns the first match as a pointer into `list`, or null, so the list must outlive the result.
// Members are looked up with the key "user" because that is where their entries carry the id.
const Json* find_id(const Json& list, uint64_t id, const char* key = "id") {
  for (const auto& e : list)
    if (e.contains(key) && e[key] == id) return &e;
  return nullptr;
}

TEST_F(AdminE2e, OwnerBuildsStructureThenKicksAndBansAMember) {
  alice = logged_in("alice");
  bob = logged_in("bob");
  // Both sessions must stand before the changes begin, so that bob's program is there to follow
  // them.
  ASSERT_TRUE(wait_sessions(server, 2));
  // Taken after the logins; the request checks below count only what was sent from here on.
  const uint64_t since = last_seq(server);

  Json answer = alice->call("create_category", {{"instance", 1}, {"name", "Projekte"}});
  // On an error answer, indexing the non-const Json yields null, so this check fails with the
  // whole answer printed instead of the conversion below throwing.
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
  // Used twice: as the argument of the command and as the expected scope in the owner's view.
  const Json scope = {{"type", "category"}, {"id", category}};
  EXPECT_TRUE(answered_null(alice->call("set_member_role", {{"instance", 1}, {"user", 2}, {"role", role}, {"assigned", true}, {"scope", scope}})));
  const Json role_override = Json::array({{{"target", {{"type", "role"}, {"id", role}}}, {"allow", 1}, {"deny", 0}}});
  // The braces make this target the array of "everyone" and null, while the role target above is
  // an object. The request checked below carries it as an object with only a type.
  const Json everyone_override = Json::array({{{"target", {"everyone", nullptr}}, {"allow", 0}, {"deny", 1}}});
  // One of channel and category is set and the other null; the one that is set decides which path
  // the request goes to.
  EXPECT_TRUE(answered_null(alice->call("set_overrides", {{"instance", 1}, {"channel", text}, {"category", nullptr}, {"overrides", role_override}})));
  EXPECT_TRUE(answered_null(alice->call("set_overrides", {{"instance", 1}, {"channel", nullptr}, {"category", category},
                                          {"overrides", everyone_override}})));

  // Exactly the requests of the commands.
  const std::string k = std::to_string(category), r = std::to_string(role);
  EXPECT_EQ(request_to("/categories", since), R"(POST {"name":"Projekte"})");
  // Both creations went to the same path, so request_to would only report "<2 requests>". The
  // records are read directly, in the order they were sent.
  auto channels = requests_to(server, "/api/v1/channels", since);
  ASSERT_EQ(channels.size(), 2u);
  EXPECT_EQ(channels[0]["body"], R"({"name":"planung","kind":"text","category":)" + k + "}");
  // The empty overrides list handed to the command is absent from the request, whereas the null
  // category is sent as null.
  EXPECT_EQ(channels[1]["body"], R"({"name":"sprache","kind":"voice","category":null})");
  // The colour was given as "#3366CC" and leaves the program in lower case.
  EXPECT_EQ(request_to("/roles", since), R"(POST {"name":"Moderator","color":"#3366cc","position":1,"permissions":6})");
  EXPECT_EQ(request_to("/members/2/roles", since),
            R"(POST {"role":)" + r + R"(,"scope":{"type":"category","id":)" + k + "}}");
  EXPECT_EQ(request_to("/channels/" + std::to_string(text) + "/overrides", since),
            R"(PUT {"overrides":[{"target":{"type":"role","id":)" + r + R"(},"allow":1,"deny":0}]})");
  EXPECT_EQ(request_to("/categories/" + k + "/overrides", since),
            R"(PUT {"overrides":[{"target":{"type":"everyone"},"allow":0,"deny":1}]})");

  // The owner's view shows the whole structure.
  auto structure_done = [&](const Json& v) {
    // The commands reach the view one by one, so this asks for the last effects too: both override
    // lists and the scoped role. The channel list is tested for being non-empty before its element
    // 0 is read.
    const Json* cat = find_id(v["categories"], category);
    const Json* bob_view = find_id(v["members"], 2, "user");
    return cat && !(*cat)["channels"].empty() && !(*cat)["overrides"].empty() && !(*cat)["channels"][0]["overrides"].empty() && find_id(v["uncategorized"], voice) &&
           find_id(v["roles"], role) && bob_view && !(*bob_view)["scoped_roles"].empty();
  };
  Json view = state_where(*alice, structure_done);
  // Guards the lines below, which dereference the results of find_id without a check of their own.
  ASSERT_TRUE(structure_done(view)) << view.dump(1);
  // Refers into `view`, which is assigned anew after the ban; do not use it beyond that point.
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
  // Takes the event of the new connection, so that the next wait for this name sees the one caused
  // by the ban.
  ASSERT_TRUE(bob->wait_event("orvanta://connection"));
  // The ban has to meet a live session of bob, otherwise there would be none to end.
  ASSERT_TRUE(wait_sessions(server, 2));
  EXPECT_TRUE(answered_null(alice->call("member_ban", {{"instance", 1}, {"user", 2}})));
  // Without a reason the body is an empty object, not a null reason.
  EXPECT_EQ(request_to("/bans/2", since), "PUT {}");
  auto banned = bob->wait_event("orvanta://connection");
  ASSERT_TRUE(banned) << event_names(bob->events_since(bob_from));
  EXPECT_EQ(banned->payload["status"]["reason"]["code"], "banned");
  // The list was empty until now, so its first entry marks the view that includes the ban.
  view = state_where(*alice, [](const Json& v) { return !v["bans"].empty(); });
  ASSERT_EQ(view["bans"].size(), 1u) << view.dump(1);
  EXPECT_EQ(view["bans"][0]["user"], 2);
  EXPECT_FALSE(find_id(view["members"], 2, "user"));

  // The moderation log names both, oldest first, with and without reason.
  answer = alice->call("moderation_log", {{"instance", 1}});
  ASSERT_TRUE(answer["ok"].is_array()) << answer.dump();
  // Exactly two entries: creating categories, channels and roles or setting overrides leaves no
  // trace in this log.
  ASSERT_EQ(answer["ok"].size(), 2u) << answer.dump();
  EXPECT_EQ(answer["ok"][0]["action"], "kick");
  EXPECT_EQ(answer["ok"][0]["reason"], "Zu laut");
  EXPECT_EQ(answer["ok"][1]["action"], "ban");
  // A missing reason means that the key is absent, not that it is null.
  EXPECT_FALSE(answer["ok"][1].contains("reason"));
  EXPECT_EQ(answer["ok"][1]["username"], "bob");
}

// The text seed with a stored picture, two voice channels and bob in the
// first of them.
Json voice_seed() {
  Json seed = text_client_seed();
  // A reference, so the edits below land in the seed that is returned.
  Json& snapshot = seed["snapshot"];
  snapshot["files"] = Json::array({{{"id", 77}, {"uploader", 1}, {"name", "smile.png"}, {"content_type", "image/png"},
                                    {"size", 10}, {"sha256", "ab"}, {"created_ms", 1}}});
  // Appended, so the text seed's own channels remain. Each id also serves as the position and ends
  // the name: 20 gives "sprache20".
  for (uint64_t id : {20, 21})
    snapshot["channels"].push_back(
        {{"id", id}, {"name", "sprache" + std::to_string(id)}, {"kind", "voice"}, {"position", id}, {"category", nullptr},
         {"overrides", Json::array()}});
  // Bob is in voice only through this entry; the test that uses the seed never starts a program
  // for him.
  snapshot["voice_states"] = Json::array({{{"user", 2}, {"channel", 20}, {"self_muted", false}, {"self_deafened", false}}});
  return seed;
}

TEST_F(AdminE2e, SettingsEmojiVoiceModerationAndReorderingReachTheOwnersState) {
  // Replaces the fixture's seed before the login, so that alice's first state is built from it.
  server.control("PUT", "/seed", voice_seed());
  alice = logged_in("alice");
  ASSERT_TRUE(wait_sessions(server, 1));
  // Adds the instance to a copy of the arguments and returns the "ok" value. A failure is recorded
  // but does not stop the test; the result is then null.
  auto ok = [&](const std::string& command, Json args) {
    args["instance"] = 1;
    Json answer = alice->call(command, args);
    EXPECT_TRUE(answer.contains("ok")) << command << " " << answer.dump();
    return answer["ok"];
  };
  // If the command succeeds against expectation, the missing "err" reads as null and the caller's
  // comparison fails. The code is returned as a copy, since the answer is a temporary.
  auto error_code = [&](const std::string& command, Json args) {
    args["instance"] = 1;
    return alice->call(command, args)["err"]["code"];
  };
  auto member = [](const Json& v, uint64_t user) { return find_id(v["members"], user, "user"); };
  auto channel = [](const Json& v, uint64_t id) {
    // Looks outside the categories first, then through each of them, so a channel is found
    // wherever a move has put it.
    if (const Json* c = find_id(v["uncategorized"], id)) return c;
    for (const auto& k : v["categories"])
      if (const Json* c = find_id(k["channels"], id)) return c;
    // The cast keeps the deduced return type the same as in the returns above; a bare nullptr
    // would have a different type.
    return static_cast<const Json*>(nullptr);
  };

  // Settings and join password.
  ok("server_update", {{"patch", {{"name", "Neu"}, {"description", "Hallo"}, {"max_emojis", 5}}}});
  ok("server_set_password", {{"password", "geheim123"}});
  EXPECT_EQ(error_code("server_set_password", {{"password", "kurz"}}), "invalid_input");
  // Name and password come from two commands, so one view must show both. Description and emoji
  // limit travel in the same patch as the name and can be checked afterwards.
  Json view = state_where(*alice, [](const Json& v) { return v["name"] == "Neu" && v["settings"]["has_password"] == true; });
  EXPECT_EQ(view["settings"]["description"], "Hallo");
  EXPECT_EQ(view["settings"]["max_emojis"], 5);

  // Emoji from a stored file: created, renamed, refused twice, deleted.
  const Json emoji = ok("emoji_create", {{"name", "smile"}, {"file", 77}});
  ASSERT_TRUE(emoji.is_number_unsigned());
  ok("emoji_rename", {{"emoji", emoji}, {"name", "grin"}});
  // The name is taken since the rename; file 999 in the next line is not in the seed, whose only
  // file is 77.
  EXPECT_EQ(error_code("emoji_create", {{"name", "grin"}, {"file", 77}}), "conflict");
  EXPECT_EQ(error_code("emoji_create", {{"name", "x"}, {"file", 999}}), "not_found");
  // A size of one also shows that neither refused creation left an entry.
  view = state_where(*alice, [&](const Json& v) { return v["emojis"].size() == 1 && v["emojis"][0]["name"] == "grin"; });
  EXPECT_EQ(view["emojis"][0]["id"], emoji);
  ok("emoji_delete", {{"emoji", emoji}});
  state_where(*alice, [](const Json& v) { return v["emojis"].empty(); });

  // Voice moderation of bob: muted, moved, then taken out of voice.
  ok("member_voice_moderate", {{"user", 2}, {"muted", true}, {"deafened", false}});
  view = state_where(*alice, [&](const Json& v) { return member(v, 2) && (*member(v, 2))["server_muted"] == true; });
  EXPECT_EQ((*member(view, 2))["server_deafened"], false);
  ok("member_voice_move", {{"user", 2}, {"channel", 21}});
  view = state_where(*alice, [&](const Json& v) { return channel(v, 21) && !(*channel(v, 21))["voice_members"].empty(); });
  EXPECT_EQ((*channel(view, 21))["voice_members"], Json::array({2}));
  // Channel 10 exists, as its renaming below shows, yet it is not found as the target of a voice
  // move.
  EXPECT_EQ(error_code("member_voice_move", {{"user", 2}, {"channel", 10}}), "not_found");
  ok("member_disconnect", {{"user", 2}});
  // The view keys voice states by the user id as text, unlike the seed, where they are an array.
  view = state_where(*alice, [&](const Json& v) { return !v["voice_states"].contains("2"); });
  EXPECT_TRUE((*channel(view, 21))["voice_members"].empty());
  // Bob has already left voice, so a second disconnect is refused.
  EXPECT_EQ(error_code("member_disconnect", {{"user", 2}}), "invalid_input");

  // Structure: a channel renamed and moved into a new category, categories
  // reordered, the category deleted again; a role changed, moved, deleted.
  const Json first = ok("create_category", {{"name", "Eins"}});
  const Json second = ok("create_category", {{"name", "Zwei"}});
  ok("rename_channel", {{"channel", 10}, {"name", "haupt"}});
  ok("move_channel", {{"channel", 10}, {"category", second}});
  // Turns the order Eins, Zwei into Zwei, Eins, so `second` is expected at index 0 below.
  ok("move_category", {{"category", second}, {"before", first}});
  view = state_where(*alice, [&](const Json& v) {
    return v["categories"].size() == 2 && v["categories"][0]["id"] == second && !v["categories"][0]["channels"].empty();
  });
  EXPECT_EQ(view["categories"][0]["channels"][0]["name"], "haupt");
  ok("rename_category", {{"category", second}, {"name", "Zwo"}});
  ok("delete_category", {{"category", second}});
  // Deleting a category keeps its channels: channel 10 must turn up among the uncategorized ones.
  view = state_where(*alice, [&](const Json& v) { return v["categories"].size() == 1 && find_id(v["uncategorized"], 10); });
  EXPECT_EQ(view["categories"][0]["id"], first);

  const Json low = ok("create_role", {{"name", "Unten"}, {"position", 1}, {"permissions", 0}});
  const Json high = ok("create_role", {{"name", "Oben"}, {"position", 2}, {"permissions", 0}});
  ok("update_role", {{"role", low}, {"name", "Mitte"}, {"color", "#00FF00"}, {"permissions", 3}});
  ok("move_role", {{"role", low}, {"before", high}});
  view = state_where(*alice, [&](const Json& v) {
    const Json* r = find_id(v["roles"], low);
    // For roles, "before" means a greater position: `low` starts at 1 below `high` at 2 and must
    // end above it.
    return r && (*r)["name"] == "Mitte" && (*r)["position"] > (*find_id(v["roles"], high))["position"];
  });
  EXPECT_EQ((*find_id(view["roles"], low))["color"], "#00ff00");
  ok("delete_role", {{"role", high}});
  state_where(*alice, [&](const Json& v) { return !find_id(v["roles"], high); });
  ok("delete_channel", {{"channel", 21}});
  view = state_where(*alice, [&](const Json& v) { return !channel(v, 21); });
  EXPECT_TRUE(channel(view, 20));

  // A ban lifted again; the log lists all three moderation steps.
  ok("member_ban", {{"user", 2}, {"reason", "Spam"}});
  // Needed before the ban is lifted: the list was empty from the start, so the wait for an empty
  // list below proves something only once the ban has been seen.
  state_where(*alice, [](const Json& v) { return v["bans"].size() == 1; });
  ok("member_unban", {{"user", 2}});
  state_where(*alice, [](const Json& v) { return v["bans"].empty(); });
  EXPECT_EQ(error_code("member_unban", {{"user", 2}}), "not_found");
  const Json log = ok("moderation_log", Json::object());
  // Muting, moving and the refused commands add no entry; only the disconnect, the ban and its
  // lifting do.
  ASSERT_EQ(log.size(), 3u) << log.dump();
  EXPECT_EQ(log[0]["action"], "disconnect");
  EXPECT_EQ(log[1]["action"], "ban");
  EXPECT_EQ(log[1]["reason"], "Spam");
  EXPECT_EQ(log[2]["action"], "unban");
}

TEST_F(AdminE2e, BotTokenIsAnsweredOnceAndNeverLogged) {
  alice = logged_in("alice");
  Json created = alice->call("bots_create", {{"instance", 1}, {"username", "helfer"}});
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  const std::string token = created["ok"]["token"];
  // Searching for an empty string matches at position 0, so every search for the token below would
  // fail for the wrong reason.
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(created["ok"]["bot"]["username"], "helfer");
  EXPECT_TRUE(created["ok"]["bot"]["user"].is_null());

  Json listed = alice->call("bots_list", {{"instance", 1}});
  ASSERT_TRUE(listed["ok"].is_array()) << listed.dump();
  ASSERT_EQ(listed["ok"].size(), 1u);
  // The token sits beside the "bot" object in the creation's answer, not in it, so the listed
  // entry can equal that object in full.
  EXPECT_EQ(listed["ok"][0], created["ok"]["bot"]);
  EXPECT_EQ(listed.dump().find(token), std::string::npos);

  EXPECT_EQ(alice->call("bots_create", {{"instance", 1}, {"username", "helfer"}})["err"]["code"], "conflict");
  EXPECT_TRUE(answered_null(alice->call("bots_delete", {{"instance", 1}, {"bot", created["ok"]["bot"]["id"]}})));
  // One deletion empties the list, so the refused second creation left no bot behind.
  EXPECT_EQ(alice->call("bots_list", {{"instance", 1}})["ok"], Json::array());

  // The program is ended first, so that its log and files are complete when they are searched.
  ASSERT_EQ(alice->finish(), 0);
  EXPECT_EQ(alice->log().find(token), std::string::npos);
  // Covers the whole home, not just the log, since the token could also end up in settings, data
  // or cache files.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(alice->home()))
    if (entry.is_regular_file()) EXPECT_EQ(read_file(entry.path()).find(token), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace orvanta::e2e
