// The conversation store through the real programs, against
// orvanta-testserver: a sender killed while its message is on the way still
// reads every message of its own that the server holds, once; a state.db or
// a device record that cannot be read is kept aside, reported across
// restarts until the old conversation works again or the user dismisses the
// report, and replaced by a new device with which new conversations work.
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>

#include "testkit/e2e/e2e_support.hpp"

namespace orvanta::e2e {
namespace {

bool answered_null(const Json& answer) { return answer.contains("ok") && answer["ok"].is_null(); }

// The first column of the first row of a query on a store file, as text;
// "<failed>" when the query does not answer.
std::string query(const fs::path& db, const std::string& sql, int flags = SQLITE_OPEN_READONLY) {
  sqlite3* handle = nullptr;
  std::string out = "<failed>";
  if (sqlite3_open_v2(db.c_str(), &handle, flags, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        out = text ? text : "";
      } else if (rc == SQLITE_DONE) {
        out.clear();
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close_v2(handle);
  return out;
}

// The rows of one count query on a store file, or -1.
long long count_rows(const fs::path& db, const std::string& sql) {
  std::string n = query(db, sql);
  return n.empty() || n == "<failed>" ? -1 : std::stoll(n);
}

// Every device and group row of a store file, as one text.
std::string device_rows(const fs::path& db) {
  return query(db,
               "SELECT (SELECT ifnull(group_concat(account || ':' || device || ':' || hex(mls)), '') FROM dm_devices)"
               " || '|' || (SELECT ifnull(group_concat(account || ':' || conversation || ':' || hex(group_id)), '')"
               " FROM dm_groups)");
}

class ConversationStoreE2e : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure())
      for (auto& [name, p] : programs)
        if (p) std::cerr << "--- program log " << name << "\n" << p->log() << "\n";
  }

  // A program of `user` with its own profile. The first start logs in and
  // saves the login; later starts restore it, as the program does at start.
  HeadlessProcess& start(const std::string& user) {
    auto& p = programs[user];
    p = std::make_unique<HeadlessProcess>(testkit::HeadlessOptions{.home = home.sub(user)});
    const bool saved = fs::exists(p->data_dir() / "accounts.json");
    Json reply = saved ? p->call("restore") : p->call("connect", connect_args(server.http_url(), user, true));
    EXPECT_TRUE(reply.contains("ok")) << reply.dump() << "\n" << p->log();
    if (saved) {
      auto connected = p->wait_event("orvanta://connection", 20s, [](const HeadlessEvent& e) {
        return e.payload["status"]["state"] == "connected";
      });
      EXPECT_TRUE(connected) << event_names(p->events());
    }
    EXPECT_TRUE(conversation_startup_done(*p)) << p->log();
    return *p;
  }
  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    for (auto until = std::chrono::steady_clock::now() + limit; !done();) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  HeadlessProcess& operator[](const std::string& user) { return *programs.at(user); }

  std::uint64_t create(const std::string& by, const Json& members) {
    Json created = (*this)[by].call("conversation_create", {{"instance", 1}, {"members", members}});
    EXPECT_TRUE(created.contains("ok") && created["ok"].is_number_unsigned()) << created.dump();
    return created.value("ok", Json(0)).get<std::uint64_t>();
  }
  Json send(const std::string& user, std::uint64_t conversation, const std::string& text) {
    return (*this)[user].call("send_message", {{"instance", 1}, {"channel", conversation}, {"content", text}});
  }
  // The conversation's history as the program shows it, oldest first:
  // the text, or "<cipher>" for a message it cannot read.
  std::vector<std::string> history(const std::string& user, std::uint64_t conversation) {
    Json page = (*this)[user].call("fetch_messages", {{"instance", 1}, {"channel", conversation}});
    if (!page.contains("ok")) return {page.dump()};
    std::vector<std::pair<std::uint64_t, std::string>> rows;
    for (const auto& m : page["ok"])
      rows.emplace_back(m["id"].get<std::uint64_t>(),
                        m["body"]["kind"] == "plaintext" ? m["body"]["data"].get<std::string>() : "<cipher>");
    std::sort(rows.begin(), rows.end());
    std::vector<std::string> out;
    for (auto& [id, text] : rows) out.push_back(text);
    return out;
  }
  fs::path state_db(const std::string& user) { return home.sub(user) / "config" / "net.orvanta.client" / "state.db"; }
  // Alice and bob with a conversation that alice wrote into, both programs
  // ended; the conversation's id, 0 when that failed.
  std::uint64_t conversation_then_both_gone() {
    start("alice");
    start("bob");
    const std::uint64_t conversation = create("alice", {2});
    if (!answered_null(send("alice", conversation, "vor dem Schaden"))) return 0;
    for (const char* user : {"alice", "bob"})
      if ((*this)[user].finish() != 0) return 0;
    return conversation;
  }

  // The program of `user` reports its lost conversation state, pointing at
  // the file that keeps it, both as the conversation problem and as the
  // detail of a refused send into a conversation of the old device.
  void expect_reported(const std::string& user, std::uint64_t old_conversation) {
    HeadlessProcess& p = (*this)[user];
    Json problem;
    ASSERT_TRUE(eventually([&] {
      problem = p.call("conversation_problem", {{"instance", 1}});
      return problem.contains("ok") && !problem["ok"].is_null();
    })) << problem.dump() << p.log();
    EXPECT_EQ(problem["ok"]["kind"], "store_set_aside") << problem.dump();
    EXPECT_NE(problem["ok"].value("detail", "").find("state.db.broken"), std::string::npos) << problem.dump();
    Json refused = send(user, old_conversation, "ins Leere");
    ASSERT_TRUE(refused.contains("err")) << refused.dump();
    EXPECT_EQ(refused["err"]["code"], "conversation_not_ready");
    EXPECT_NE(refused["err"].value("detail", "").find("state.db.broken"), std::string::npos) << refused.dump();
  }
  // Two more starts of `user`, each still reporting the loss.
  void restart_twice_reported(const std::string& user, std::uint64_t old_conversation) {
    for (int n = 0; n < 2; ++n) {
      ASSERT_EQ((*this)[user].finish(), 0);
      start(user);
      expect_reported(user, old_conversation);
    }
  }
  // Once the other member's program (running) adds the new device, the
  // old conversation works again and the report ends, also for later starts.
  void expect_settled(const std::string& user, std::uint64_t old_conversation) {
    Json sent;
    EXPECT_TRUE(eventually([&] { return answered_null(sent = send(user, old_conversation, "wieder da")); }))
        << sent.dump();
    Json problem;
    EXPECT_TRUE(eventually([&] {
      problem = (*this)[user].call("conversation_problem", {{"instance", 1}});
      return answered_null(problem);
    })) << problem.dump();
    ASSERT_EQ((*this)[user].finish(), 0);
    start(user);
    EXPECT_TRUE(answered_null((*this)[user].call("conversation_problem", {{"instance", 1}})));
  }

  TestHome home;
  TestServer server{testkit::TestServerOptions{.seed = text_client_seed()}};
  std::map<std::string, std::unique_ptr<HeadlessProcess>> programs;
};

// The sender is killed at a random moment while its message is encrypted,
// stored, posted or answered, and started again; every message the server
// took reads as its text for the sender, and none twice.
TEST_F(ConversationStoreE2e, SenderKilledWhileSendingReadsEveryOwnMessageOnce) {
  start("alice");
  start("bob");
  const std::uint64_t conversation = create("alice", {2});
  ASSERT_NE(conversation, 0u);
  ASSERT_TRUE(answered_null(send("alice", conversation, "vorher")));

  std::mt19937 rng(::testing::UnitTest::GetInstance()->random_seed());
  // Messages the server has taken, "vorher" among them.
  const std::string posts = "/api/v1/channels/" + std::to_string(conversation) + "/messages";
  auto posted = [&] {
    int n = 0;
    for (const auto& r : server.requests()) n += r["method"] == "POST" && r["target"] == posts;
    return n;
  };
  constexpr int kRounds = 25;
  // Where a slow build (a sanitizer's) has every kill come before its
  // request, a few more rounds wait longer, until one reaches the server.
  constexpr int kMoreRounds = 10;
  for (int round = 0; round < kRounds + kMoreRounds; ++round) {
    if (round >= kRounds && posted() > 1) break;
    if (round > 0) start("alice");
    (*this)["alice"].send("send_message",
                          {{"instance", 1}, {"channel", conversation}, {"content", "runde " + std::to_string(round)}});
    std::uniform_int_distribution<int> delay_ms(0, round < kRounds ? 30 : 30 * (round - kRounds + 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    (*this)["alice"].kill();
  }

  start("alice");
  // The start-up matches the texts that were on their way; a history read
  // before it ends may still show them unread.
  std::vector<std::string> seen;
  eventually([&] {
    seen = history("alice", conversation);
    return std::count(seen.begin(), seen.end(), "<cipher>") == 0;
  });
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "vorher");
  std::map<std::string, int> times;
  for (const auto& text : seen) ++times[text];
  EXPECT_EQ(times.count("<cipher>"), 0u) << ::testing::PrintToString(seen);
  for (const auto& [text, n] : times) EXPECT_EQ(n, 1) << text;
  // What the server holds is what bob reads: the same messages.
  EXPECT_EQ(history("bob", conversation), seen);
  // Some rounds reached the server, and nothing is left waiting for a match.
  RecordProperty("rounds_on_server", static_cast<int>(seen.size()) - 1);
  EXPECT_GT(seen.size(), 1u);
  EXPECT_EQ(count_rows(state_db("alice"), "SELECT count(*) FROM dm_outgoing"), 0);
}

// A state.db that cannot be read: moved aside with its bytes, reported to
// the conversation commands and the page, a new device registered, a new
// conversation working, the login and the settings untouched.
struct Damage {
  const char* name;
  std::string (*apply)(const std::string& old);  // the file's new content from its old one
};
const Damage kDamages[] = {
    {"RandomBytes",
     [](const std::string& old) {
       std::mt19937 rng(7);
       std::string out(old.size(), '\0');
       for (char& c : out) c = static_cast<char>(rng());
       return out;
     }},
    {"Truncated", [](const std::string& old) { return old.substr(0, old.size() / 2); }},
    {"ZeroBytes", [](const std::string&) { return std::string(); }},
};

class DamagedStateE2e : public ConversationStoreE2e, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedStateE2e, IsMovedAsideReportedAndReplacedByANewDevice) {
  HeadlessProcess& first = start("alice");
  ASSERT_TRUE(first.call("settings_set", {{"section", "appearance"}, {"values", {{"theme", "dark"}}}}).contains("ok"));
  start("bob");
  const std::uint64_t before = create("alice", {2});
  ASSERT_TRUE(answered_null(send("alice", before, "vor dem Schaden")));
  for (const char* user : {"alice", "bob"}) ASSERT_EQ((*this)[user].finish(), 0) << user;

  const fs::path data = state_db("alice").parent_path();
  const std::string accounts = read_file(data / "accounts.json");
  const std::string settings = read_file(data / "settings.json");
  ASSERT_FALSE(settings.empty());
  const std::string damaged = GetParam().apply(read_file(state_db("alice")));
  std::ofstream(state_db("alice"), std::ios::binary | std::ios::trunc) << damaged;

  // Bob stays away, so that nobody adds alice's new device to the old
  // conversation while she is looked at.
  HeadlessProcess& alice = start("alice");
  expect_reported("alice", before);
  EXPECT_EQ(read_file(data / "state.db.broken"), damaged);
  EXPECT_EQ(read_file(data / "accounts.json"), accounts);
  EXPECT_EQ(read_file(data / "settings.json"), settings);
  EXPECT_NE(alice.log().find("state.db.broken"), std::string::npos) << alice.log();

  // A new conversation works with the new device.
  const std::uint64_t after = create("alice", {2});
  ASSERT_NE(after, 0u);
  ASSERT_TRUE(answered_null(send("alice", after, "neu angefangen")));
  // The report outlasts the start that found the damage.
  restart_twice_reported("alice", before);
  start("bob");
  std::vector<std::string> at_bob;
  eventually([&] { return (at_bob = history("bob", after)) == std::vector<std::string>{"neu angefangen"}; });
  EXPECT_EQ(at_bob, (std::vector<std::string>{"neu angefangen"}));
  EXPECT_EQ(history("alice", after), (std::vector<std::string>{"neu angefangen"}));
  expect_settled("alice", before);
}

// The user dismisses the report: it is gone from conversation_problem and
// from the detail of a refused send, also after a restart, while the old
// conversation still waits for the other member; a store damaged again is
// reported again.
TEST_F(ConversationStoreE2e, ADismissedReportStaysGoneUntilTheNextLoss) {
  const std::uint64_t before = conversation_then_both_gone();
  ASSERT_NE(before, 0u);
  auto damage = [&] { std::ofstream(state_db("alice"), std::ios::binary | std::ios::trunc) << "kaputt"; };

  damage();
  start("alice");
  expect_reported("alice", before);
  Json dismissed = (*this)["alice"].call("conversation_problem_dismiss", {{"instance", 1}});
  ASSERT_TRUE(answered_null(dismissed)) << dismissed.dump();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "after the dismissal" : "after a restart");
    if (run == 1) {
      ASSERT_EQ((*this)["alice"].finish(), 0);
      start("alice");
    }
    Json problem = (*this)["alice"].call("conversation_problem", {{"instance", 1}});
    EXPECT_TRUE(answered_null(problem)) << problem.dump();
    Json refused = send("alice", before, "noch ins Leere");
    ASSERT_TRUE(refused.contains("err")) << refused.dump();
    EXPECT_EQ(refused["err"]["code"], "conversation_not_ready");
    EXPECT_EQ(refused["err"].dump().find("state.db.broken"), std::string::npos) << refused.dump();
  }

  ASSERT_EQ((*this)["alice"].finish(), 0);
  damage();
  start("alice");
  expect_reported("alice", before);
}

// A state.db that SQLite reads but whose device record of the account
// cannot be read: the file as it was is kept aside, the loss reported
// across restarts until the old conversation works again.
struct RecordDamage {
  const char* name;
  const char* sql;
};
const RecordDamage kRecordDamages[] = {
    {"RandomBytes", "UPDATE dm_devices SET mls = randomblob(length(mls))"},
    {"CutInHalf", "UPDATE dm_devices SET mls = substr(mls, 1, length(mls) / 2)"},
    {"RowMissing", "DELETE FROM dm_devices"},
};

class DamagedRecordE2e : public ConversationStoreE2e, public ::testing::WithParamInterface<RecordDamage> {};

TEST_P(DamagedRecordE2e, IsKeptAsideAndReportedUntilTheConversationWorks) {
  const std::uint64_t before = conversation_then_both_gone();
  ASSERT_NE(before, 0u);

  const fs::path db = state_db("alice");
  ASSERT_EQ(query(db, std::string(GetParam().sql) + " RETURNING 1", SQLITE_OPEN_READWRITE), "1");
  const std::string damaged = device_rows(db);
  ASSERT_NE(damaged.find(std::to_string(before)), std::string::npos) << damaged;

  start("alice");
  expect_reported("alice", before);
  EXPECT_EQ(device_rows(db.parent_path() / "state.db.broken"), damaged);
  EXPECT_NE(device_rows(db), damaged);
  restart_twice_reported("alice", before);
  start("bob");
  expect_settled("alice", before);
}

// While the server refuses to register a new device, every start finds the
// same unreadable device record again: the store is copied aside once, the
// note holds one loss, and the report says that the new device could not
// be registered, with the server's reason. Once the server takes the new
// device, the report is the one of a replaced device.
TEST_F(ConversationStoreE2e, RecordFoundAgainWhileTheNewDeviceIsRefusedIsKeptOnce) {
  const std::uint64_t before = conversation_then_both_gone();
  ASSERT_NE(before, 0u);
  const fs::path db = state_db("alice");
  const fs::path data = db.parent_path();
  ASSERT_EQ(query(db, "UPDATE dm_devices SET mls = randomblob(length(mls)) RETURNING 1", SQLITE_OPEN_READWRITE), "1");
  const std::string damaged = device_rows(db);
  const std::string refusal = "Neue Geräte sind gesperrt";
  server.script({{"method", "POST"},
                 {"path", "/api/v1/devices"},
                 {"status", 403},
                 {"body", {{"code", "forbidden"}, {"message", refusal}}}});

  for (int run = 1; run <= 4; ++run) {
    SCOPED_TRACE("start " + std::to_string(run));
    HeadlessProcess& alice = start("alice");
    Json problem = alice.call("conversation_problem", {{"instance", 1}});
    ASSERT_TRUE(problem.contains("ok") && problem["ok"].is_object()) << problem.dump() << alice.log();
    EXPECT_EQ(problem["ok"]["kind"], "store_set_aside_not_ready") << problem.dump();
    const std::string detail = problem["ok"].value("detail", "");
    EXPECT_NE(detail.find("state.db.broken"), std::string::npos) << detail;
    EXPECT_NE(detail.find(refusal), std::string::npos) << detail;
    Json refused = alice.call("conversation_create", {{"instance", 1}, {"members", {2}}});
    ASSERT_TRUE(refused.contains("err")) << refused.dump();
    EXPECT_EQ(refused["err"]["code"], "conversation_not_ready");
    EXPECT_NE(refused["err"].value("detail", "").find(refusal), std::string::npos) << refused.dump();
    ASSERT_EQ(alice.finish(), 0);
  }
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(data))
    if (entry.path().filename().string().rfind("state.db.broken", 0) == 0) kept.push_back(entry.path().filename());
  EXPECT_EQ(kept, std::vector<std::string>{"state.db.broken"});
  EXPECT_EQ(device_rows(data / "state.db.broken"), damaged);
  const Json note = Json::parse(read_file(data / "state.db.set-aside"), nullptr, false);
  ASSERT_TRUE(note.is_object()) << note.dump();
  EXPECT_EQ(note["losses"].size(), 1u) << note.dump();

  server.clear_scripts();
  start("alice");
  expect_reported("alice", before);
  EXPECT_FALSE(fs::exists(data / "state.db.broken.2"));
}

// A report note that does not read as the program writes it never keeps
// the conversations from starting: it is kept aside as it was, with a
// warning that says where, and the start goes on as without it.
TEST_F(ConversationStoreE2e, ReportNoteThatDoesNotReadIsKeptAsideAndConversationsStart) {
  start("alice");
  start("bob");
  for (const char* user : {"alice", "bob"}) ASSERT_EQ((*this)[user].finish(), 0) << user;
  const fs::path data = state_db("alice").parent_path();
  const fs::path note = data / "state.db.set-aside";
  const fs::path kept = data / "state.db.set-aside.broken";
  const Json loss = {{"kept_at", (data / "state.db.broken").string()}, {"reason", "leere Datei"}, {"settled", Json::array()}};
  const auto with = [&](const char* key, const Json& value) {
    Json changed = loss;
    changed[key] = value;
    return Json{{"losses", Json::array({changed})}}.dump();
  };
  // Each one claims a key package of bob's device, which holds twenty.
  const std::pair<const char*, std::string> cases[] = {
      {"kept_at a number", with("kept_at", 5)},
      {"kept_at an array", with("kept_at", Json::array({"state.db.broken"}))},
      {"kept_at null", with("kept_at", nullptr)},
      {"reason a number", with("reason", 7)},
      {"reason an object", with("reason", Json::object())},
      {"reason null", with("reason", nullptr)},
      {"account a number", with("account", 1)},
      {"settled a text", with("settled", "alice")},
      {"settled holding a number", with("settled", Json::array({1}))},
      {"a loss that is a text", R"({"losses":["verloren"]})"},
      {"losses an object", R"({"losses":{}})"},
      {"no losses", "{}"},
      {"an array", "[]"},
      {"null", "null"},
      {"not JSON", "{kaputt"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    std::ofstream(note, std::ios::binary | std::ios::trunc) << text;
    HeadlessProcess& alice = start("alice");
    Json problem = alice.call("conversation_problem", {{"instance", 1}});
    EXPECT_TRUE(answered_null(problem)) << problem.dump() << alice.log();
    Json created = alice.call("conversation_create", {{"instance", 1}, {"members", {2}}});
    ASSERT_TRUE(created.contains("ok")) << created.dump() << alice.log();
    EXPECT_TRUE(answered_null(send("alice", created["ok"].get<std::uint64_t>(), name)));
    EXPECT_EQ(read_file(kept), text);
    EXPECT_NE(alice.log().find(kept.string()), std::string::npos) << alice.log();
    ASSERT_EQ(alice.finish(), 0);
    fs::remove(kept);
  }
}

INSTANTIATE_TEST_SUITE_P(Records, DamagedRecordE2e, ::testing::ValuesIn(kRecordDamages),
                         [](const ::testing::TestParamInfo<RecordDamage>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Files, DamagedStateE2e, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvanta::e2e
