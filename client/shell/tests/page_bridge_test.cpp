/*
 * Checks the layer between the web shell and the dispatcher: calls and their replies, events for
 * the page, the assets served to it, and the gate that shuts calls off. RecordingReply plays the
 * shell's side and writes into a ReplyLog that the test holds too, so answers can be read after
 * the reply is destroyed. The gate tests use a lambda as the target, and one of them runs invoke
 * and close on two threads to pin down their order.
 */
#include "client/shell/page_bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace orvanta::client::shell {
namespace {

// What the shell's side saw of one call's reply.
struct ReplyLog {
  // In order of arrival and tagged by kind, so a second answer or one of the wrong kind breaks a
  // comparison of the whole list.
  std::vector<std::string> answers;
  bool released = false;
};

class RecordingReply final : public platform::webkit::CallReply {
 public:
  explicit RecordingReply(std::shared_ptr<ReplyLog> log) : log_(std::move(log)) {}
  ~RecordingReply() override { log_->released = true; }
  void resolve_json(std::string text) override { log_->answers.push_back("json " + text); }
  // Built from the iterator range, so a zero byte stays in the text instead of ending it.
  void resolve_bytes(platform::webkit::Bytes bytes) override {
    log_->answers.push_back("bytes " + std::string(bytes.begin(), bytes.end()));
  }
  void reject(Json value) override { log_->answers.push_back("reject " + value.dump()); }

 private:
  std::shared_ptr<ReplyLog> log_;
};

TEST(PageBridge, EveryAnswerOfTheDispatcherReachesTheShellUnchanged) {
  struct Case {
    std::function<void(Responder&)> answer;
    std::string seen;
  };
  // The bytes row states its length because the literal holds a zero byte: 6 characters for "bytes
  // " plus 3 for x, 0, y make 9. Without it the string would end after 7.
  const Case cases[] = {
      {[](Responder& r) { r.resolve(JsonText{R"({"a":[1,"ü"]})"}); }, R"(json {"a":[1,"ü"]})"},
      {[](Responder& r) { r.resolve_bytes(Bytes{'x', 0, 'y'}); }, std::string("bytes x\0y", 9)},
      {[](Responder& r) { r.reject(Json{{"kind", "internal"}}); }, R"(reject {"kind":"internal"})"},
      {[](Responder& r) { r.reject(Json("Command x not found")); }, R"(reject "Command x not found")"},
  };
  for (const auto& c : cases) {
    auto log = std::make_shared<ReplyLog>();
    auto responder = page_responder(std::make_shared<RecordingReply>(log));
    c.answer(*responder);
    EXPECT_EQ(log->answers, std::vector<std::string>{c.seen});
  }
}

TEST(PageBridge, TheReplyLivesExactlyAsLongAsTheDispatchersResponder) {
  // A call the dispatcher drops unanswered must fail on the page: the
  // shell's reply goes with the last responder, not earlier and not never.
  auto log = std::make_shared<ReplyLog>();
  platform::webkit::PageCall page_call;
  page_call.command = "files_upload";
  page_call.payload = platform::webkit::Bytes{1, 2, 3};
  page_call.headers = {{"name", "a.txt"}};
  page_call.reply = std::make_shared<RecordingReply>(log);

  // The move gives up the test's own reference to the reply. A copy left in page_call would keep
  // the reply alive past kept.reset() and fail the release check.
  Call call = dispatcher_call(std::move(page_call));
  EXPECT_EQ(call.command, "files_upload");
  EXPECT_EQ(std::get<Bytes>(call.payload), (Bytes{1, 2, 3}));
  EXPECT_EQ(call.headers, (Headers{{"name", "a.txt"}}));
  auto kept = call.responder;
  // Drops the call's reference while kept still holds the responder, so the reply must survive
  // this step.
  call = Call{};
  EXPECT_FALSE(log->released);
  kept.reset();
  EXPECT_TRUE(log->released);
  EXPECT_TRUE(log->answers.empty());
}

TEST(PageBridge, CallsAndFacilityCallsArriveAsTheDispatcherTakesThem) {
  std::vector<std::string> seen;
  // The target answers even the unknown command and then returns false, which shows that the
  // return value and the reply travel separately.
  auto handler = page_call_handler([&](Call call) {
    seen.push_back(call.command + " " + std::get<Json>(call.payload).dump());
    call.responder->resolve(null_result());
    return call.command != "unknown";
  });
  auto log = std::make_shared<ReplyLog>();
  platform::webkit::PageCall known{"settings_get", Json{{"k", 1}}, {}, std::make_shared<RecordingReply>(log)};
  platform::webkit::PageCall unknown{"unknown", Json::object(), {}, std::make_shared<RecordingReply>(log)};
  EXPECT_TRUE(handler(std::move(known)));
  EXPECT_FALSE(handler(std::move(unknown)));

  auto facility = page_facility([&](const std::string& op, const Json& args, std::shared_ptr<Responder> out) {
    seen.push_back("updater " + op + " " + args.dump());
    out->reject(Json("no update"));
  });
  facility("check", Json{{"rid", 7}}, std::make_shared<RecordingReply>(log));

  EXPECT_EQ(seen, (std::vector<std::string>{R"(settings_get {"k":1})", "unknown {}",
                                            R"(updater check {"rid":7})"}));
  EXPECT_EQ(log->answers, (std::vector<std::string>{"json null", "json null", R"(reject "no update")"}));
}

TEST(PageBridge, EventsReachThePageInOrderAndNoTableServesNothing) {
  struct PageLog final : platform::webkit::PageEvents {
    std::vector<std::string> got;
    // The views are copied into a string at once, since they need not outlive the call.
    void deliver(std::string_view name, std::string_view payload) override {
      got.push_back(std::string(name) + "=" + std::string(payload));
    }
  };
  auto page = std::make_shared<PageLog>();
  EventBus bus(page_event_sink(page));
  EXPECT_TRUE(bus.raise("orvanta://a", "1"));
  EXPECT_TRUE(bus.raise("orvanta://b", R"({"x":null})"));
  EXPECT_EQ(page->got, (std::vector<std::string>{"orvanta://a=1", R"(orvanta://b={"x":null})"}));

  EXPECT_FALSE(page_assets(nullptr));
}

TEST(PageAssets, TheStartPageIsAnsweredWithTheChosenDocument) {
  const assets::AssetTable& table = assets::embedded_assets();
  auto start_page = table.lookup("/index.html");
  auto drawn = table.lookup("/first-screen/en.html");
  ASSERT_TRUE(start_page && drawn) << "the front end's build has no drawn first screen";
  // If both documents were equal, the body comparisons below could not tell which one was served.
  ASSERT_NE(*start_page, *drawn);
  std::string chosen;
  // The choice is captured by reference and changed between requests, so the source has to ask for
  // it again each time instead of keeping the first answer.
  auto source = page_assets(&table, [&chosen] { return chosen; });
  struct Case {
    const char* chosen;
    const char* request;
    bool drawn;
  };
  // The last row names a document that the table lacks: the start page is served then, not an
  // error.
  const Case cases[] = {
      {"/first-screen/en.html", "/", true},
      {"/first-screen/en.html", "/index.html", true},
      // another route keeps the start page: only the start page is replaced
      {"/first-screen/en.html", "/styleguide", false},
      {"", "/", false},
      {"/first-screen/xx.html", "/", false},
  };
  for (const auto& c : cases) {
    chosen = c.chosen;
    auto served = source(c.request);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->content_type, "text/html; charset=utf-8") << c.request;
    EXPECT_EQ(served->body, c.drawn ? *drawn : *start_page) << c.chosen << " " << c.request;
  }
  // without a choice the start page is the start page
  auto plain = page_assets(&table)("/");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, *start_page);
}

TEST(CallGate, ClosedGateRefusesWithoutReachingTheTarget) {
  int reached = 0;
  CallGate gate([&](Call) {
    ++reached;
    return true;
  });
  EXPECT_TRUE(gate.open());
  EXPECT_TRUE(gate.invoke(Call{}));
  gate.close();
  EXPECT_FALSE(gate.open());
  EXPECT_FALSE(gate.invoke(Call{}));
  gate.close();  // twice is harmless
  EXPECT_EQ(reached, 1);
}

TEST(CallGate, CloseWaitsForTheCallPassingThrough) {
  // The target is destroyed right after close returns, so a call still
  // inside it must finish first.
  std::promise<void> entered, release;
  std::atomic<bool> closed{false};
  std::atomic<bool> closed_while_inside{false};
  auto released = release.get_future().share();
  CallGate gate([&](Call) {
    // A promise can be set only once, so a second call reaching this target would throw.
    entered.set_value();
    released.wait();
    // Read while the call is still inside: true here would mean that close returned too early.
    closed_while_inside = closed.load();
    return true;
  });
  std::thread caller([&] { EXPECT_TRUE(gate.invoke(Call{})); });
  // Without this wait the closer could shut the gate first, and the caller's invoke would be
  // refused.
  entered.get_future().wait();
  std::thread closer([&] {
    gate.close();
    closed = true;
  });
  // Must come before the joins: the caller is held until the release, and close waits for the
  // caller.
  release.set_value();
  caller.join();
  closer.join();
  EXPECT_FALSE(closed_while_inside);
  EXPECT_FALSE(gate.invoke(Call{}));
}

}  // namespace
}  // namespace orvanta::client::shell
