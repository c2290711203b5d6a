/*
 * Runs the deep-link intake on a real task runtime and checks the URL serialiser beside it. Links
 * are appended by a spawned task, so the tests cannot look at the queue straight away: they wait
 * for the announcing event, poll the queue, or shut the runtime down first when nothing is
 * expected.
 */
#include "client/join/pending.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client/app/core.hpp"
#include "client/app/tests/test_support.hpp"

namespace orvanta::client {
namespace {

using testing::TestApp;

// Runs the intake on a runtime of its own and waits for the tasks it started.
struct Intake {
  Intake() { t.app->states().manage(std::make_shared<PendingLinks>()); }
  // Stops the tasks while `t` is still alive, because they hold a reference to its app. Declaring
  // `rt` after `t` has the same aim, since members are destroyed in reverse order.
  ~Intake() { rt.shutdown(); }

  // Delivers the payload and returns the events emitted because of it. Each
  // batch ends in exactly one event, so waiting for `expected` events and
  // then for the runtime to go idle observes every effect.
  std::vector<std::pair<std::string, std::string>> deliver(const std::string& payload, std::size_t expected) {
    on_deep_link(*t.app, rt, payload);
    std::vector<std::pair<std::string, std::string>> seen;
    // Waits at most 500 rounds of 10 ms, about 5 seconds, and leaves early once enough events are
    // in. With `expected` 0 the loop does not run at all, so the caller has to settle the runtime
    // itself.
    for (int i = 0; i < 500 && seen.size() < expected; ++i) {
      for (auto& e : t.sink->take()) seen.push_back(std::move(e));
      if (seen.size() < expected) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return seen;
  }
  Json take() {
    Json out = Json::array();
    for (auto& l : take_pending_links(*t.app)) out.push_back(l);
    return out;
  }

  TestApp t;
  TaskRuntime rt{2};
};

const std::string kLink = "orvanta://join/chat.example.org/ABCD-EFGH-JK";

TEST(DeepLinkIntake, QueuesOnlyInviteLinksAsReceivedAndAnnouncesOnce) {
  Intake in;
  auto events = in.deliver(R"([")" + kLink + R"(","https://example.org/about"])", 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "orvanta://join");
  EXPECT_EQ(events[0].second, "null");
  // The link comes back with the hyphens in its code, which shows that the queue holds the
  // received text, not the parsed form.
  EXPECT_EQ(in.take(), Json::array({kLink}));
  EXPECT_EQ(in.take(), Json::array());
}

TEST(DeepLinkIntake, UnreadableOrLinklessPayloadsChangeNothing) {
  // The mixed cases matter most: "word" beside a valid link discards both, and the trailing " x"
  // makes the text invalid JSON although the array before it is complete. The last payload is
  // readable but holds no invite link.
  for (const std::string& payload : std::vector<std::string>{"[]", "{}", "[1]", "[\"word\",\"" + kLink + "\"]", "[\"" + kLink + "\"] x",
                              "not json", "[\"https://example.org/\"]"}) {
    Intake in;
    in.deliver(payload, 0);
    // Shutting down before the checks keeps them from racing a task still in flight. The
    // destructor calls shutdown again, so it must tolerate a second call.
    in.rt.shutdown();
    EXPECT_TRUE(in.t.sink->take().empty()) << payload;
    EXPECT_EQ(in.take(), Json::array()) << payload;
  }
}

TEST(DeepLinkIntake, SameLinkTwiceIsHeldTwiceInArrivalOrder) {
  Intake in;
  const std::string other = "https://h:8443/invite/0123456789";
  // Waiting for the first batch's event fixes the order: it is sent after the append, so the
  // second batch can only land behind it.
  in.deliver(R"([")" + kLink + "\"]", 1);
  in.deliver(R"([")" + other + "\",\"" + kLink + "\"]", 1);
  EXPECT_EQ(in.take(), Json::array({kLink, other, kLink}));
}

TEST(DeepLinkIntake, StartLinksWaitForTheFirstTake) {
  Intake in;
  install_link_intake(*in.t.app, in.rt);
  in.t.app->events().raise(kNewUrlEvent, R"([")" + kLink + "\"]");
  Json taken = Json::array();
  // Polls the queue rather than the events, because a front end that starts late may have missed
  // the announcement and must still find the link.
  for (int i = 0; i < 500 && taken.empty(); ++i) {
    taken = in.take();
    if (taken.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(taken, Json::array({kLink}));
}

TEST(AbsoluteUrlText, SerialisesOrRefuses) {
  struct {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"orvanta://join/Host/ABCDEFGHJK", "orvanta://join/Host/ABCDEFGHJK"},
      {"ORVANTA://join/Host/ABCDEFGHJK", "orvanta://join/Host/ABCDEFGHJK"},
      {"HTTPS://Chat.Example.org:443/invite/X", "https://chat.example.org/invite/X"},
      {"http://h:8080", "http://h:8080/"},
      {"mailto:a@b", "mailto:a@b"},
      {"word", std::nullopt},
      {"1x://a", std::nullopt},
      {"://a", std::nullopt},
      {"https://", std::nullopt},
      {"http://h:8x/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(absolute_url_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orvanta::client
