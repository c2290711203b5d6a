// Opening the media link against a relay played by a socket of the test: the
// Hello it sends, and which first replies it takes as the Welcome.
#include "sdk/voice/media_link.hpp"
#include "sdk/voice/media_packet.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace orvanta {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// Sixteen different bytes, so a ticket sent shifted or in the wrong order fails the comparison.
constexpr std::array<std::uint8_t, kTicketSize> kTicket{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

using Link = Result<udp::socket, MediaLinkError>;

// The future of a spawned task needs a value it can make empty.
asio::awaitable<std::optional<Link>> open_link(std::string address, std::uint32_t participant,
                                               std::chrono::milliseconds wait = kWelcomeWait) {
  co_return co_await open_media_link(std::move(address), kTicket, participant, wait);
}

struct Opened {
  std::unique_ptr<asio::io_context> io;  // the link's socket belongs to it: goes last
  Link link;
  std::vector<std::uint8_t> hello;  // what the relay received
};

// The relay answers the Hello with `reply`, or stays silent without one.
Opened open_against(const std::string& host, std::optional<std::vector<std::uint8_t>> reply,
                    std::uint32_t participant, std::chrono::milliseconds wait = kWelcomeWait) {
  // Held by pointer because an io_context cannot be moved, while the socket in the returned link
  // still refers to it.
  auto owner = std::make_unique<asio::io_context>();
  asio::io_context& io = *owner;
  // Port 0 takes any free port, which is read back below to build the address. The relay is
  // already bound when the link sends, so the Hello has somewhere to arrive.
  udp::socket relay(io, udp::endpoint(asio::ip::make_address(host), 0));
  std::string address = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  address += ":" + std::to_string(relay.local_endpoint().port());
  std::vector<std::uint8_t> hello(1500);
  udp::endpoint from;
  // The handler refers to locals by reference, which holds because io.run() below finishes before
  // they go out of scope. It takes one datagram, cuts the buffer to the received size and answers
  // to the sender's own port.
  relay.async_receive_from(asio::buffer(hello), from, [&](boost::system::error_code ec, std::size_t n) {
    hello.resize(ec ? 0 : n);
    if (!ec && reply) relay.send_to(asio::buffer(*reply), from);
  });
  // This only queues the coroutine; it makes progress inside io.run().
  auto f = asio::co_spawn(io, open_link(address, participant, wait), asio::use_future);
  // Returns when neither the relay's receive nor the coroutine has work left, so the future is
  // ready and get() does not block.
  io.run();
  std::optional<Link> link = f.get();
  return Opened{std::move(owner), std::move(*link), hello};
}

// The expected datagram is the type byte 0x41 followed by the 16 ticket bytes. Asking for the
// remote endpoint also shows that the returned socket is still connected to the relay.
TEST(MediaLink, HelloCarriesTheTicketAndTheWelcomeOpensTheLink) {
  auto welcome = serialize_media_datagram(media_packet::Welcome{42});
  Opened o = open_against("127.0.0.1", welcome, 42);
  ASSERT_TRUE(o.link) << display_media_link_error(o.link.error());
  std::vector<std::uint8_t> expected{0x41};
  expected.insert(expected.end(), kTicket.begin(), kTicket.end());
  EXPECT_EQ(o.hello, expected);
  EXPECT_TRUE(o.link->is_open());
  EXPECT_TRUE(o.link->remote_endpoint().address().is_loopback());
}

TEST(MediaLink, AnyOtherFirstReplyIsUnexpected) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> reply;
  };
  // The cases fail at different points: the Welcome for 43 parses but names the wrong participant,
  // the Pong parses to another packet type, the four-byte Welcome is one byte short, and 0x00
  // carries version 0.
  const Case cases[] = {
      {"welcome for another participant", serialize_media_datagram(media_packet::Welcome{43})},
      {"pong", serialize_media_datagram(media_packet::Pong{1, 2})},
      {"short welcome", {0x42, 0, 0, 0}},
      {"unparsable", {0x00}},
  };
  // Each reply needs a link of its own, since an attempt ends with the first datagram it receives.
  for (const auto& c : cases) {
    Opened o = open_against("127.0.0.1", c.reply, 42);
    ASSERT_FALSE(o.link) << c.name;
    EXPECT_EQ(o.link.error().kind, MediaLinkError::Kind::UnexpectedReply) << c.name;
    EXPECT_EQ(display_media_link_error(o.link.error()), "unerwartete Antwort der SFU") << c.name;
  }
}

// A wait of 100 ms replaces the default 5 seconds to keep the test quick. The 17 bytes the relay
// received prove the Hello went out, so the failure comes from the timer and not from an earlier
// step.
TEST(MediaLink, SilenceUntilTheWaitEndsIsUnexpected) {
  Opened o = open_against("127.0.0.1", std::nullopt, 42, std::chrono::milliseconds(100));
  ASSERT_FALSE(o.link);
  EXPECT_EQ(o.link.error().kind, MediaLinkError::Kind::UnexpectedReply);
  EXPECT_EQ(o.hello.size(), 17u);
}

TEST(MediaLink, Ipv6RelayGetsAnIpv6Socket) {
  boost::system::error_code ec;
  asio::io_context probe_io;
  udp::socket probe(probe_io);
  probe.open(udp::v6(), ec);
  // Opening an IPv6 socket can succeed on a host without the ::1 address, so the probe binds to it
  // as well before the test relies on it.
  if (!ec) probe.bind(udp::endpoint(asio::ip::make_address("::1"), 0), ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback here";
  Opened o = open_against("::1", serialize_media_datagram(media_packet::Welcome{7}), 7);
  ASSERT_TRUE(o.link) << display_media_link_error(o.link.error());
  EXPECT_TRUE(o.link->local_endpoint().address().is_v6());
}

// The two refused rows cover both conditions of the port check: no colon at all, and a colon with
// nothing after it.
TEST(MediaLink, RelayAddresses) {
  struct Case {
    const char* address;
    bool ok;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"127.0.0.1:4000", true, "127.0.0.1", "4000"},
      {"[::1]:5000", true, "::1", "5000"},
      {"relay.example:3478", true, "relay.example", "3478"},
      {"relay.example", false, "", ""},
      {"relay.example:", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string host, port;
    EXPECT_EQ(split_relay_address(c.address, host, port), c.ok) << c.address;
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host) << c.address;
    EXPECT_EQ(port, c.port) << c.address;
  }
  // A relay address without a port cannot be resolved.
  asio::io_context io;
  // The coroutine ends before it resolves or sends anything, so this part needs no relay. The
  // refusal is a Transport error, hence the "SFU: " prefix in the text.
  auto f = asio::co_spawn(io, open_link("127.0.0.1", 1), asio::use_future);
  io.run();
  // The link holds a socket, which can be moved but not copied; dereferencing the temporary
  // optional moves it out.
  Link r = *f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(display_media_link_error(r.error()), "SFU: ungültige Adresse 127.0.0.1");
}

}  // namespace
}  // namespace orvanta
