/*
 * Drives the command table and the dispatcher end to end: a call goes in by name with a payload,
 * its arguments are read, the body runs, and the answer comes back as text from a recorder. Tests
 * that need a special body or argument reader put it into the fixture's table first and call
 * afterwards. Commands still without a body serve as probes too, since their "nicht verfügbar"
 * answer shows that argument reading let the call through. Other tests look at the table alone,
 * without a dispatcher.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <set>
#include <thread>

#include "client/app/core.hpp"
#include "client/app/dispatcher.hpp"
#include "client/app/tests/answer_recorder.hpp"
#include "client/app/tests/test_support.hpp"

namespace orvanta::client {
namespace {

using testing::AnswerRecorder;

class DispatcherTest : public ::testing::Test {
 protected:
  // Runs anew for each test, so a body or reader set by one test does not carry over to the next.
  DispatcherTest() {
    setup_core(*t.app);
    register_core_commands(*table);
  }
  // Calls a command and returns its answer; "not found" when it was not taken.
  std::string call(const std::string& name, Payload payload = Json::object(), Headers headers = {}) {
    // Shared with the call, because an asynchronous command may answer after invoke has returned;
    // wait() then blocks until that answer arrives.
    auto r = std::make_shared<AnswerRecorder>();
    Dispatcher d(*t.app, table, runtime);
    // Leaves before wait(), which would otherwise sit out its 30 seconds for a call nobody took.
    if (!d.invoke(Call{name, std::move(payload), std::move(headers), r})) return "not found";
    return r->wait();
  }

  // The runtime outlives the table: bodies may hold channels bound to it.
  TaskRuntime runtime{2};
  testing::TestApp t;
  // The same table is handed to the dispatcher that call() builds each time, so a body set through
  // this pointer beforehand is the one that runs.
  std::shared_ptr<CommandTable> table = std::make_shared<CommandTable>(CommandTable::standard());
};

TEST(CommandTableShape, HundredAndTwoCommandsTwentySynchronous) {
  CommandTable table = CommandTable::standard();
  std::set<std::string> names, sync;
  for (const auto& c : table.commands()) {
    names.insert(c.name);
    if (c.mode == Mode::Sync) sync.insert(c.name);
  }
  EXPECT_EQ(table.commands().size(), 102u);
  // The set drops duplicates, so a size equal to the list's proves that no name is listed twice.
  EXPECT_EQ(names.size(), 102u);
  // Comparing sets makes the order of the table irrelevant. A command whose mode changes has to be
  // moved in or out of this list.
  EXPECT_EQ(sync, (std::set<std::string>{
                      "get_app_info", "system_set_autostart", "settings_get", "settings_set",
                      "system_status", "updates_configured", "system_notify", "system_restart",
                      "system_set_shortcut", "system_set_labels", "system_show", "debug_log_status",
                      "debug_log_write", "sounds_own_set", "sounds_own_get", "sounds_own_remove",
                      "voice_devices", "video_subscribe", "screen_update", "screen_preview"}));
  std::set<std::string> raw;
  for (const auto& c : table.commands()) {
    if (c.raw_body) raw.insert(c.name);
  }
  // Taking a raw body is independent of the mode: `sounds_own_set` is in the synchronous set as
  // well, the other two are not.
  EXPECT_EQ(raw, (std::set<std::string>{"files_upload", "sounds_own_set", "video_frame"}));
}

// Names must match exactly: a capital letter, a trailing space or one letter too many is enough to
// miss.
TEST_F(DispatcherTest, UnknownNamesAreNotTaken) {
  for (const char* name : {"Settings_get", "settings_get ", "", "plugin:event|listen", "get_app_infos"}) {
    EXPECT_EQ(call(name), "not found") << name;
  }
}

TEST_F(DispatcherTest, ArgumentErrorTexts) {
  struct Case {
    const char* command;
    Json payload;
    std::string answer;
  };
  // `fetch_messages` has no body here, so this answer means that all its arguments were accepted.
  // That is how the cases below show that `before` may be absent or null.
  const std::string unavailable_fetch =
      R"(err:{"code":"internal","detail":"Die Funktion „fetch_messages“ ist in diesem Programm nicht verfügbar"})";
  // An argument error is a plain JSON string, hence the escaped quotes, while other errors are
  // objects with a code. The number cases sit at the edges: 4294967296 is 2^32, one above the
  // largest u32, and 2.0 is refused as a floating point number although it is whole. A payload
  // that is not an object counts as having no keys: `debug_log_open` then misses its required
  // `reveal`, but `voice_test_start` gets past its optional `threshold` and ends at the missing
  // body.
  const Case cases[] = {
      {"settings_set", Json{{"section", "ui"}},
       "err:\"invalid args `values` for command `settings_set`: command settings_set missing "
       "required key values\""},
      {"settings_set", Json{{"values", Json::object()}},
       "err:\"invalid args `section` for command `settings_set`: command settings_set missing "
       "required key section\""},
      {"settings_set", Json{{"section", 5}, {"values", 1}},
       "err:\"invalid args `section` for command `settings_set`: invalid type: integer `5`, "
       "expected a string\""},
      {"fetch_messages", Json{{"instance", 1}, {"channel", 2}, {"before", "x"}},
       "err:\"invalid args `before` for command `fetch_messages`: invalid type: string \\\"x\\\", "
       "expected u64\""},
      {"fetch_messages", Json{{"instance", 1}, {"channel", 2}}, unavailable_fetch},
      {"fetch_messages", Json{{"instance", 1}, {"channel", 2}, {"before", nullptr}}, unavailable_fetch},
      {"fetch_messages", Json{{"instance", -1}, {"channel", 2}},
       "err:\"invalid args `instance` for command `fetch_messages`: invalid value: integer `-1`, "
       "expected u32\""},
      {"fetch_messages", Json{{"instance", 4294967296ull}, {"channel", 2}},
       "err:\"invalid args `instance` for command `fetch_messages`: invalid value: integer "
       "`4294967296`, expected u32\""},
      {"fetch_messages", Json{{"instance", 1}, {"channel", 2.0}},
       "err:\"invalid args `channel` for command `fetch_messages`: invalid type: floating point "
       "`2.0`, expected u64\""},
      {"debug_log_open", Json{{"reveal", "true"}},
       "err:\"invalid args `reveal` for command `debug_log_open`: invalid type: string "
       "\\\"true\\\", expected a boolean\""},
      {"debug_log_open", Json::array({true}),
       "err:\"invalid args `reveal` for command `debug_log_open`: command debug_log_open missing "
       "required key reveal\""},
      {"invites_create", Json{{"instance", 1}, {"maxUses", Json::object()}},
       "err:\"invalid args `maxUses` for command `invites_create`: invalid type: map, expected u32\""},
      {"voice_test_start", Json{{"threshold", Json::array()}},
       "err:\"invalid args `threshold` for command `voice_test_start`: invalid type: sequence, "
       "expected f32\""},
      {"voice_test_start", Json("not an object"),
       R"(err:{"code":"internal","detail":"Die Funktion „voice_test_start“ ist in diesem Programm nicht verfügbar"})"},
      {"invites_create", Json::array({1}),
       "err:\"invalid args `instance` for command `invites_create`: command invites_create missing "
       "required key instance\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.command, c.payload), c.answer) << c.command << " " << c.payload;
  }
}

TEST_F(DispatcherTest, BytesPayloads) {
  EXPECT_EQ(call("send_message", Bytes{1, 2}),
            "err:\"invalid args `instance` for command `send_message`: command send_message "
            "expected a value for key instance but the IPC call used a bytes payload\"");
  // The check for raw data comes before the look for a body: `files_upload` has none here, yet the
  // answer complains about the payload.
  EXPECT_EQ(call("files_upload", Json::object()),
            R"(err:{"code":"invalid_input","detail":"Rohdaten erwartet"})");
  EXPECT_EQ(call("sounds_own_set", Json{{"event", "mute"}}),
            R"(err:{"code":"invalid_input","detail":"Rohdaten erwartet"})");
  // With bytes the raw data check is passed, and only now does the missing body show.
  EXPECT_EQ(call("sounds_own_set", Bytes{1}),
            R"(err:{"code":"internal","detail":"Die Funktion „sounds_own_set“ ist in diesem Programm nicht verfügbar"})");
  // Commands without arguments do not mind a bytes payload.
  EXPECT_EQ(call("get_app_info", Bytes{}), R"(ok:{"version":"0.4.0","protocol_version":1})");
}

TEST_F(DispatcherTest, RawBodyAndHeadersReachTheBody) {
  // The body reports what it was given, so the answer proves that the three bytes and the headers
  // arrive. The name comes through still percent-encoded; decoding it is left to the body.
  ASSERT_TRUE(table->set_async("files_upload", [](Invocation& inv) -> Task<CommandResult> {
    co_return json_result(Json{{"size", inv.body.size()}, {"name", inv.headers["name"]}});
  }));
  EXPECT_EQ(call("files_upload", Bytes{1, 2, 3}, {{"name", "a%20b"}, {"instance", "1"}}),
            R"(ok:{"name":"a%20b","size":3})");
}

TEST_F(DispatcherTest, CoreCommandResults) {
  EXPECT_EQ(call("get_app_info"), R"(ok:{"version":"0.4.0","protocol_version":1})");
  EXPECT_EQ(call("settings_get"), R"(ok:{"version":1})");
  // The answer holds just the section that was set, not the whole settings object, and its keys
  // come back sorted.
  EXPECT_EQ(call("settings_set", Json{{"section", "ui"}, {"values", {{"z", 1}, {"a", 2}}}}),
            R"(ok:{"a":2,"z":1})");
  // `version` is refused as a section because the settings object already uses that key at its top
  // level, as the `settings_get` answer above shows.
  EXPECT_EQ(call("settings_set", Json{{"section", "version"}, {"values", Json::object()}}),
            R"(err:{"code":"invalid_input","detail":"Ungültiger Abschnitt „version“"})");
  EXPECT_EQ(call("updates_configured"), "ok:false");
  EXPECT_EQ(call("debug_log_write", Json{{"level", "info"}, {"message", "m"}}), "ok:null");
  // The write just before was answered with null although it left no file, so there is nothing to
  // open.
  EXPECT_EQ(call("debug_log_open", Json{{"reveal", false}}),
            R"(err:{"code":"not_found","detail":null})");
}

TEST(UpdatesConfigured, NeedsEndpointAndKey) {
  struct Case {
    Json updater;
    bool configured;
  };
  // Inner braces with one element build a JSON array, so the third case has a list of one
  // endpoint. The same address as a bare string does not count, nor does an empty list, and a key
  // made of blanks is treated as no key.
  const Case cases[] = {
      {nullptr, false},
      {Json::array(), false},
      {Json{{"endpoints", {"https://u/latest.json"}}, {"pubkey", "KEY"}}, true},
      {Json{{"endpoints", {"https://u/latest.json"}}, {"pubkey", " \t\n "}}, false},
      {Json{{"endpoints", Json::array()}, {"pubkey", "KEY"}}, false},
      {Json{{"endpoints", "https://u/latest.json"}, {"pubkey", "KEY"}}, false},
      {Json{{"endpoints", {1}}, {"pubkey", 5}}, false},
      {Json{{"pubkey", "KEY"}}, false},
  };
  for (const auto& c : cases) {
    AppConfig config;
    config.updater = c.updater;
    EXPECT_EQ(updates_configured(config), c.configured) << c.updater;
  }
}

TEST_F(DispatcherTest, SynchronousBodiesRunOnTheCallingThread) {
  std::thread::id seen;
  // The body runs inside invoke, so `seen` is set before call() returns and needs no lock.
  ASSERT_TRUE(table->set_sync("voice_devices", [&](Invocation&) -> CommandResult {
    seen = std::this_thread::get_id();
    return null_result();
  }));
  EXPECT_EQ(call("voice_devices"), "ok:null");
  EXPECT_EQ(seen, std::this_thread::get_id());
  // The table fixes the mode of a command, and a body of the other kind is refused: `restore` is
  // asynchronous and `settings_get` synchronous.
  EXPECT_FALSE(table->set_sync("restore", [](Invocation&) -> CommandResult { return null_result(); }));
  EXPECT_FALSE(table->set_async("settings_get", [](Invocation&) -> Task<CommandResult> {
    co_return null_result();
  }));
  // A reader can only be set for an argument the command has, and `settings_get` has no `values`.
  EXPECT_FALSE(table->set_reader("settings_get", "values", readers::any()));
  EXPECT_FALSE(table->set_sync("no_such_command", [](Invocation&) -> CommandResult { return null_result(); }));
}

// The registration functions' form keeps what the table refused, in order,
// and the table tells which listed commands are still without a body.
TEST(CommandTable, BindingsKeepWhatWasRefused) {
  CommandTable table = CommandTable::standard();
  const std::size_t bodiless = table.without_body().size();
  // A fresh table lists its commands but binds none of them, so every one counts as missing a
  // body.
  EXPECT_EQ(bodiless, std::size(kCommands));
  table.bind_sync("restore", [](Invocation&) -> CommandResult { return null_result(); });
  table.bind_async("settings_get", [](Invocation&) -> Task<CommandResult> { co_return null_result(); });
  table.bind_reader("settings_get", "values", readers::any());
  table.bind_sync("voice_devices", [](Invocation&) -> CommandResult { return null_result(); });
  table.bind_reader("create_role", "color", readers::any());
  // A refused body is kept under the command's name, a refused reader as command.argument. The two
  // accepted bindings, `voice_devices` and the `color` reader, leave no trace here.
  EXPECT_EQ(table.refused(), (std::vector<std::string>{"restore", "settings_get", "settings_get.values"}));
  auto missing = table.without_body();
  // Only `voice_devices` gained a body. The accepted reader for `create_role` does not count as
  // one, and the refused body for `restore` leaves it missing.
  EXPECT_EQ(missing.size(), bodiless - 1);
  EXPECT_EQ(std::count(missing.begin(), missing.end(), "voice_devices"), 0);
  EXPECT_EQ(std::count(missing.begin(), missing.end(), "restore"), 1);
}

TEST_F(DispatcherTest, SubsystemReaderReplacesTheDefault) {
  ASSERT_TRUE(table->set_reader("create_role", "permissions", [](const Json& v) -> Result<Json, std::string> {
    if (!v.is_number_unsigned()) return unexpected(std::string("keine Rechte"));
    return v;
  }));
  // The other three arguments are valid, so the call fails at `permissions`; the reader's own text
  // follows the usual prefix with the argument and command names.
  EXPECT_EQ(call("create_role", Json{{"instance", 1}, {"name", "r"}, {"position", 1}, {"permissions", "x"}}),
            "err:\"invalid args `permissions` for command `create_role`: keine Rechte\"");
}

TEST_F(DispatcherTest, FailuresAndExceptionsBecomeUiErrors) {
  ASSERT_TRUE(table->set_async("restore", [](Invocation&) -> Task<CommandResult> {
    // The co_return below is never reached, but it makes the lambda a coroutine. Without it the
    // exception would leave the call itself instead of the awaited task, and another path would be
    // tested.
    throw std::runtime_error("kaputt");
    co_return null_result();
  }));
  ASSERT_TRUE(table->set_sync("system_show", [](Invocation&) -> CommandResult {
    return unexpected(ui_error(UiErrorCode::Banned));
  }));
  EXPECT_EQ(call("restore"), R"(err:{"code":"internal","detail":"kaputt"})");
  EXPECT_EQ(call("system_show"), R"(err:{"code":"banned","detail":null})");
}

TEST_F(DispatcherTest, BytesResultAndNoAnswer) {
  ASSERT_TRUE(table->set_sync("sounds_own_get", [](Invocation&) -> CommandResult { return Bytes{'h', 'i'}; }));
  EXPECT_EQ(call("sounds_own_get", Json{{"event", "mute"}}), "bytes:hi");
  ASSERT_TRUE(table->set_sync("system_restart", [](Invocation&) -> CommandResult { return NoAnswer{}; }));
  // Uses its own recorder because call() would wait 30 seconds for an answer that never comes. The
  // body is synchronous, so it has already run when invoke returns and the count can be read at
  // once.
  auto r = std::make_shared<AnswerRecorder>();
  Dispatcher d(*t.app, table, runtime);
  EXPECT_TRUE(d.invoke(Call{"system_restart", Json::object(), {}, r}));
  EXPECT_EQ(r->count(), 0u);
}

TEST_F(DispatcherTest, SlowAsynchronousCommandsOverlapAndAnswerInCompletionOrder) {
  // `restore` waits until `join_take` has been answered: it is answered at
  // all only when the two commands are in flight at the same time.
  auto gate = std::make_shared<Channel<int>>(runtime.executor(), 1);
  ASSERT_TRUE(table->set_async("restore", [gate](Invocation&) -> Task<CommandResult> {
    int v = co_await gate->async_receive(boost::asio::use_awaitable);
    co_return json_result(Json{{"first", v}});
  }));
  ASSERT_TRUE(table->set_async("join_take", [](Invocation&) -> Task<CommandResult> {
    co_return json_result(Json::array({"second"}));
  }));

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> order;
  class Ordered final : public Responder {
   public:
    // Only the responder of `join_take` is given the channel; with the default null the one of
    // `restore` just records.
    Ordered(std::string n, std::mutex& m, std::condition_variable& c, std::vector<std::string>& o,
            std::shared_ptr<Channel<int>> open = nullptr)
        : n_(std::move(n)), m_(m), c_(c), o_(o), open_(std::move(open)) {}
    void resolve(JsonText r) override { put(r.text); }
    void resolve_bytes(Bytes) override { put("bytes"); }
    void reject(Json v) override { put(dump_compact(v)); }

   private:
    void put(const std::string& s) {
      {
        std::lock_guard lock(m_);
        o_.push_back(n_ + "=" + s);
        c_.notify_all();
      }
      // Sent only after the answer is recorded. The other way round, `restore` could finish first
      // and the order would be left to chance. The lock is already released here, so the responder
      // of `restore` can take it at once.
      if (open_) open_->try_send(boost::system::error_code{}, 7);
    }
    std::string n_;
    std::mutex& m_;
    std::condition_variable& c_;
    std::vector<std::string>& o_;
    std::shared_ptr<Channel<int>> open_;
  };
  // The responders hold references to the mutex, condition variable and list above, so those must
  // outlive both answers.
  Dispatcher d(*t.app, table, runtime);
  ASSERT_TRUE(d.invoke(Call{"restore", Json::object(), {}, std::make_shared<Ordered>("restore", mu, cv, order)}));
  ASSERT_TRUE(d.invoke(Call{"join_take", Json::object(), {}, std::make_shared<Ordered>("join_take", mu, cv, order, gate)}));
  std::unique_lock lock(mu);
  cv.wait_for(lock, std::chrono::seconds(20), [&] { return order.size() == 2; });
  // `restore` was called first but answers second, carrying the 7 sent when `join_take` was
  // answered.
  EXPECT_EQ(order, (std::vector<std::string>{R"(join_take=["second"])", R"(restore={"first":7})"}));
}

}  // namespace
}  // namespace orvanta::client
