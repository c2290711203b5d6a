/*
 * Exercises the queue between senders on any thread and the one reader that hands batches to the
 * page. A channel is bound to get a handle, messages sent through the handle are numbered per
 * channel and queued, and take() removes them in order. The tests also cover the limits of that
 * path: batch size, backlog, closing, dropping a page's channels, and the wakeup that tells the
 * reader to come.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/webkit/bridge_protocol.hpp"
#include "platform/webkit/channel_hub.hpp"

namespace orvanta::platform::webkit {
namespace {

// The span only borrows the string's memory. A temporary passed in a call lives until that full
// expression ends, which covers the send.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Ends on the first empty batch. This works because take() hands out at least one message while
// something is queued, however large it is.
std::vector<ChannelMessage> take_all(ChannelHub& hub) {
  std::vector<ChannelMessage> all;
  for (;;) {
    auto batch = hub.take(1 << 20);
    if (batch.empty()) return all;
    for (auto& m : batch) all.push_back(std::move(m));
  }
}

TEST(ChannelHub, MessagesKeepTheirOrderAndGaplessIndexesPerChannel) {
  ChannelHub hub;
  std::uint64_t a = hub.bind("page1", 3);
  // Binding the same page and id again gives the same handle, while the same id on another page is
  // a different channel.
  EXPECT_EQ(hub.bind("page1", 3), a);
  std::uint64_t b = hub.bind("page1", 4);
  EXPECT_NE(hub.bind("page2", 3), a);

  ASSERT_TRUE(hub.send_json(a, R"({"first":true})"));
  ASSERT_TRUE(hub.send_bytes(b, bytes("xyz")));
  ASSERT_TRUE(hub.send_bytes(a, bytes(std::string(300000, 'v'))));
  // An empty payload is still a message and uses up an index, as the check for index 2 below
  // shows.
  ASSERT_TRUE(hub.send_bytes(a, {}));
  // Closing refuses further sends but keeps what is queued, and adds an end marker behind it.
  // Channel b goes on unaffected.
  hub.close(a);
  EXPECT_FALSE(hub.send_json(a, "1"));
  ASSERT_TRUE(hub.send_bytes(b, bytes("w")));

  auto all = take_all(hub);
  // Four messages of a, including its end marker, and two of b, in the order they were sent across
  // both channels.
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0].page_id, 3u);
  EXPECT_EQ(all[0].index, 0u);
  EXPECT_EQ(all[0].kind, kFrameJson);
  EXPECT_EQ(all[0].payload, R"({"first":true})");
  EXPECT_EQ(all[1].page_id, 4u);
  EXPECT_EQ(all[1].index, 0u);
  EXPECT_EQ(all[1].payload, "eHl6");
  EXPECT_EQ(all[2].index, 1u);
  // Bytes are queued as base64: 300000 / 3 * 4 = 400000 characters.
  EXPECT_EQ(all[2].payload.size(), 400000u);
  EXPECT_EQ(all[3].index, 2u);
  EXPECT_EQ(all[3].payload, "");
  EXPECT_TRUE(all[4].end);
  EXPECT_EQ(all[4].page_id, 3u);
  EXPECT_EQ(all[5].page_id, 4u);
  EXPECT_EQ(all[5].index, 1u);
}

TEST(ChannelHub, BatchesStopNearTheirSizeButTakeAtLeastOne) {
  ChannelHub hub;
  std::uint64_t ch = hub.bind("p", 1);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(hub.send_json(ch, std::string(400, 'a')));
  // Two messages make 800 bytes; a third would bring 1200, over the limit of 1000.
  EXPECT_EQ(hub.take(1000).size(), 2u);
  EXPECT_EQ(hub.take(10).size(), 1u);  // larger than the limit, still taken
  EXPECT_EQ(hub.take(1 << 20).size(), 2u);
  EXPECT_TRUE(hub.take(1 << 20).empty());
}

TEST(ChannelHub, ARefusedMessageLeavesNoGapAndTakingFreesTheBacklog) {
  ChannelHub hub(/*max_backlog_bytes=*/1000);
  std::uint64_t ch = hub.bind("p", 1);
  EXPECT_TRUE(hub.send_bytes(ch, bytes(std::string(400, 'a'))));
  // 400 + 700 exceeds 1000, so this is refused without using an index. The next one fits because
  // the backlog counts raw bytes, 400 + 401 = 801; in base64 the two would be 536 + 536 = 1072.
  EXPECT_FALSE(hub.send_bytes(ch, bytes(std::string(700, 'b'))));  // over the backlog
  EXPECT_TRUE(hub.send_bytes(ch, bytes(std::string(401, 'c'))));
  auto first = take_all(hub);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].index, 0u);
  EXPECT_EQ(first[1].index, 1u);
  EXPECT_EQ(first[1].payload.size(), 536u);  // 401 bytes in base64
  // The page took everything: the whole backlog is free again, many times over.
  for (int round = 0; round < 50; ++round) {
    // Taking must give back exactly what sending counted. If even two bytes stayed behind after a
    // round, 999 more would no longer fit.
    ASSERT_TRUE(hub.send_bytes(ch, bytes(std::string(999, 'd')))) << round;
    ASSERT_EQ(take_all(hub).size(), 1u);
  }
}

TEST(ChannelHub, SendsFailOnUnknownClosedAndAbandonedChannels) {
  ChannelHub hub;
  EXPECT_FALSE(hub.send_json(12345, "null"));
  std::uint64_t a = hub.bind("p", 1);
  std::uint64_t b = hub.bind("p", 2);
  ASSERT_TRUE(hub.send_json(a, "queued"));
  EXPECT_EQ(hub.open_channels(), 2u);
  hub.drop_all();  // the page went away
  // Dropping the channels also discards the message already queued for them.
  EXPECT_TRUE(hub.take(1 << 20).empty());
  EXPECT_FALSE(hub.send_json(a, "null"));
  EXPECT_FALSE(hub.send_json(b, "null"));
  EXPECT_EQ(hub.open_channels(), 0u);
  EXPECT_NE(hub.bind("p", 1), a);  // a new page's channel is a new channel
}

TEST(ChannelHub, TheWakeupFiresWhenTheQueueTurnsNonEmpty) {
  ChannelHub hub;
  int wakeups = 0;
  hub.set_wakeup([&] { ++wakeups; });
  std::uint64_t ch = hub.bind("p", 1);
  hub.send_json(ch, "1");
  hub.send_json(ch, "2");
  // The second send finds the queue already filled and stays silent, since the reader was told
  // once and takes everything.
  EXPECT_EQ(wakeups, 1);
  take_all(hub);
  hub.close(ch);
  // The queue was emptied in between, so the end marker from close() makes it non-empty again and
  // wakes the reader.
  EXPECT_EQ(wakeups, 2);
}

TEST(ChannelHub, ConcurrentSendersKeepEachChannelInOrder) {
  ChannelHub hub;
  constexpr int kPerThread = 2000;
  std::vector<std::uint64_t> handles;
  // The page id equals the thread's number, so the reader can use it to index its counters.
  for (int t = 0; t < 4; ++t) handles.push_back(hub.bind("p", static_cast<std::uint64_t>(t)));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) hub.send_json(handles[t], std::to_string(i));
    });
  }
  std::vector<int> next(4, 0);
  int seen = 0;
  while (seen < 4 * kPerThread) {
    // Reading runs alongside the senders, and the small limit splits the 8000 messages into many
    // batches.
    for (auto& m : hub.take(4096)) {
      int t = static_cast<int>(m.page_id);
      // Channels may interleave freely, but within one the index and the payload must both count
      // up without a gap.
      ASSERT_EQ(m.index, static_cast<std::uint32_t>(next[t]));
      ASSERT_EQ(m.payload, std::to_string(next[t]));
      ++next[t];
      ++seen;
    }
  }
  for (auto& th : threads) th.join();
}

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string in;
    const char* out;
  };
  // Lengths of one to four bytes give two, one, no and again two padding signs. The last row
  // yields slashes, which the URL variant of base64 would write as underscores.
  const Case cases[] = {{"", ""},       {"f", "Zg=="},         {"fo", "Zm8="},
                        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\xfd", "//79"}};
  for (const auto& c : cases) EXPECT_EQ(base64_encode(bytes(c.in)), c.out);
}

}  // namespace
}  // namespace orvanta::platform::webkit
