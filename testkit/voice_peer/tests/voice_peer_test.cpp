// Headless voice peers in one channel of the test server: signalling through
// the gateway, the voice group across joins and leaves (the committer's
// included), frames through the media relay, and the relay's impairments
// and counters.
#include "testkit/voice_peer/tests/voice_fixture.hpp"

#include <boost/asio/ip/udp.hpp>

namespace orvanta::testkit {
namespace {

std::vector<std::string> texts_from(const Peer& p, std::uint64_t user, std::uint8_t source = 0) {
  std::vector<std::string> out;
  for (const auto& r : p->received())
    if (r.user == user && r.source == source) out.emplace_back(r.payload.begin(), r.payload.end());
  return out;
}

void expect_same_group(const std::vector<Peer>& peers, std::uint64_t epoch) {
  for (const auto& p : peers) {
    EXPECT_EQ(p->epoch(), epoch) << "user " << p->user();
    EXPECT_EQ(p->group_code(), peers[0]->group_code()) << "user " << p->user();
  }
}

TEST(VoicePeer, TwoPeersExchangeAudioVideoAndKeyframeRequests) {
  Voice v;
  Peer a = v.member(1, {});
  Peer b = v.member(2, {a});
  ASSERT_TRUE(a && b);
  expect_same_group({a, b}, 1);
  Json channel = v.relay()["channels"][0];
  EXPECT_EQ(channel["channel"], kChannel);
  EXPECT_EQ(channel["committer"], 1);
  EXPECT_NE(a->participant(), b->participant());

  for (int i = 0; i < 5; ++i) {
    v.audio(a, "a" + std::to_string(i));
    v.audio(b, "b" + std::to_string(i));
  }
  std::string frame(3 * kMaxVideoFragment, 'v');
  ASSERT_TRUE(v.run(a->send_video(2, bytes(frame), true)));
  ASSERT_TRUE(v.until([&] { return b->received().size() == 6 && a->received().size() == 5; }));
  EXPECT_EQ(texts_from(b, 1), (std::vector<std::string>{"a0", "a1", "a2", "a3", "a4"}));
  EXPECT_EQ(texts_from(a, 2), (std::vector<std::string>{"b0", "b1", "b2", "b3", "b4"}));
  EXPECT_EQ(texts_from(b, 1, 2), std::vector<std::string>{frame});
  EXPECT_EQ(b->received().back().stream, a->participant());
  EXPECT_EQ(a->counters().undecryptable + b->counters().undecryptable, 0u);

  // A keyframe request goes to the stream's owner only; a ping is answered.
  v.run(b->request_keyframe(a->participant(), 2));
  v.run(b->send_ping());
  ASSERT_TRUE(v.until([&] { return a->counters().keyframe_requests == 1 && b->counters().pongs == 1; }));
  Json c = v.counters();
  EXPECT_EQ(c["hellos"], 2);
  EXPECT_EQ(c["audio"], 10);
  EXPECT_EQ(c["video"], 4);  // the sealed frame is a little longer than three fragments
  EXPECT_EQ(c["forwarded"], 14);
  EXPECT_EQ(c["keyframe_requests"], 1);
  EXPECT_EQ(c["pings"], 1);
  EXPECT_EQ(b->counters().keyframe_requests, 0u);
  a->close();
  b->close();
}

// Joins and leaves of ordinary members and of the committer itself: every
// change is one epoch on every remaining member, and frames keep opening.
TEST(VoicePeer, GroupFollowsJoinsAndLeavesIncludingTheCommitters) {
  Voice v;
  Peer a = v.member(1, {});
  Peer b = v.member(2, {a});
  Peer c = v.member(3, {a, b});
  ASSERT_TRUE(a && b && c);
  expect_same_group({a, b, c}, 2);
  v.audio(c, "from c");
  ASSERT_TRUE(v.until([&] { return texts_from(a, 3).size() == 1 && texts_from(b, 3).size() == 1; }));

  // An ordinary member leaves: the committer removes it.
  v.run(c->leave());
  ASSERT_TRUE(v.until([&] { return a->epoch() == 3 && b->epoch() == 3; }));
  expect_same_group({a, b}, 3);
  EXPECT_EQ(a->group_size(), 2u);

  // The committer leaves: the oldest remaining member takes over, removes
  // it, and adds the next joiner.
  v.run(a->leave());
  ASSERT_TRUE(v.until([&] { return b->epoch() == 4 && b->group_size() == 1; }));
  EXPECT_EQ(v.relay()["channels"][0]["committer"], 2);
  Peer d = v.member(4, {b});
  ASSERT_TRUE(d);
  expect_same_group({b, d}, 5);
  v.audio(d, "from d");
  v.audio(b, "from b");
  ASSERT_TRUE(v.until([&] { return texts_from(b, 4).size() == 1 && texts_from(d, 2).size() == 1; }));
  for (const auto& p : {a, b, c, d}) EXPECT_FALSE(p->failure()) << *p->failure();
  for (const auto& p : {a, b, c, d}) p->close();
}

// The creator goes while the only other member still waits for its welcome:
// that member is told to create the group itself, and the next joiner's key
// package goes to it.
TEST(VoicePeer, WaitingMemberCreatesTheGroupWhenTheCreatorLeavesFirst) {
  Voice v;
  // The creator is a bare gateway session that never commits.
  api::ApiClient client;
  client.base_url = v.server.http_url();
  client.token = "t1";
  auto creator = v.run(gateway::connect_gateway(client, gateway::kDefaultIntents));
  ASSERT_TRUE(creator) << creator.error().display();
  v.run(creator->outgoing.send(gateway::client_message::JoinVoice{ChannelId(kChannel), false, false}));
  Peer b = v.join(2);
  ASSERT_TRUE(b);
  ASSERT_TRUE(v.until([&] { return b->linked(); }));
  ASSERT_TRUE(v.until([&] {
    auto frames = v.server.control("GET", "/gateway/frames");
    return frames.dump().find("voice_key_package") != std::string::npos;
  }));
  EXPECT_FALSE(b->in_group());
  v.run(creator->outgoing.send(gateway::client_message::LeaveVoice{}));
  ASSERT_TRUE(v.until([&] { return b->in_group(); })) << b->failure().value_or("");
  EXPECT_EQ(b->epoch(), 0u);
  EXPECT_EQ(v.relay()["channels"][0]["committer"], 2);
  Peer c = v.member(3, {b});
  ASSERT_TRUE(c);
  expect_same_group({b, c}, 1);
  creator->task.abort();
  b->close();
  c->close();
}

TEST(VoicePeer, ImpairedRelayCountsWhatItDidAndDeliversTheRest) {
  struct Case {
    const char* name;
    Json config;
  };
  const Case cases[] = {
      {"loss", {{"loss", 0.3}, {"seed", 3}}},
      {"reorder", {{"reorder", 0.3}, {"seed", 4}}},
      {"delay and loss", {{"delay_ms", 30}, {"loss", 0.2}, {"seed", 5}}},
  };
  constexpr int kFrames = 60;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Voice v;
    Peer a = v.member(1, {});
    Peer b = v.member(2, {a});
    ASSERT_TRUE(a && b);
    v.server.control("PUT", "/voice/config", k.config);
    for (int i = 0; i < kFrames; ++i) v.audio(a, std::to_string(i));
    Json c;
    ASSERT_TRUE(v.until([&] {
      c = v.counters();
      return c["audio"] == kFrames && b->received().size() == c["forwarded"].get<std::size_t>();
    })) << c.dump();
    EXPECT_EQ(c["lost"].get<int>() + c["forwarded"].get<int>(), kFrames);
    EXPECT_EQ(b->counters().undecryptable, 0u);
    const double loss = k.config.value("loss", 0.0);
    if (loss > 0) {
      EXPECT_GT(c["lost"], 0);
      EXPECT_LT(c["lost"].get<int>(), kFrames / 2 + 10);
    } else {
      EXPECT_EQ(c["lost"], 0);
    }
    std::size_t out_of_order = 0;
    for (std::size_t i = 1; i < b->received().size(); ++i)
      out_of_order += b->received()[i].number < b->received()[i - 1].number;
    if (k.config.contains("reorder")) {
      EXPECT_GT(c["reordered"], 0);
      EXPECT_GT(out_of_order, 0u);
    } else {
      EXPECT_EQ(out_of_order, 0u);
    }
    a->close();
    b->close();
  }
}

TEST(VoicePeer, RefusedJoinsAndStrangersAtTheRelay) {
  Voice v;
  v.server.control("PUT", "/voice/config", Json{{"reject", "Kanal voll"}});
  Peer refused = v.join(1);
  ASSERT_TRUE(refused);
  ASSERT_TRUE(v.until([&] { return refused->failure().has_value(); }));
  EXPECT_EQ(*refused->failure(), "abgelehnt: Kanal voll");
  EXPECT_TRUE(v.relay()["channels"].empty());
  v.server.control("PUT", "/voice/config", Json::object());

  Peer a = v.member(2, {});
  ASSERT_TRUE(a);
  // A stranger knows the relay's port but no ticket: its Hello gets no
  // Welcome and its audio reaches nobody.
  asio::ip::udp::socket stranger(v.io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  const asio::ip::udp::endpoint relay(asio::ip::make_address("127.0.0.1"), v.relay()["relay_port"].get<std::uint16_t>());
  const auto hello = serialize_media_datagram(media_packet::Hello{});
  const auto audio = serialize_media_datagram(media_packet::Audio{a->participant(), 1, 960, 0, {}, {}});
  stranger.send_to(asio::buffer(hello), relay);
  stranger.send_to(asio::buffer(audio), relay);
  stranger.send_to(asio::buffer(std::vector<std::uint8_t>(1201, 0x43)), relay);
  Json c;
  ASSERT_TRUE(v.until([&] {
    c = v.counters();
    return c["received"] == 4;  // a's Hello and the stranger's three
  })) << c.dump();
  EXPECT_EQ(c["bad_tickets"], 1);
  EXPECT_EQ(c["refused"], 2);
  EXPECT_EQ(c["forwarded"], 0);
  stranger.non_blocking(true);
  std::array<std::uint8_t, 64> reply{};
  boost::system::error_code ec;
  stranger.receive(asio::buffer(reply), 0, ec);
  EXPECT_EQ(ec, asio::error::would_block);
  a->close();
  refused->close();
}

}  // namespace
}  // namespace orvanta::testkit
