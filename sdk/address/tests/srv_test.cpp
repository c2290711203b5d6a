/*
 * Follows SRV records from the DNS answer to the ordered candidate list. The first tests feed
 * srv_targets and sort_srv_targets directly; the AddressDns ones send real queries through c-ares
 * to a FakeDns on loopback. A lookup that fails or finds nothing is no error to the caller: the
 * typed host remains as candidate, and the debug line is what tells the causes apart. For that
 * reason many tests compare both the list and the captured lines.
 */
#include "sdk/address/address.hpp"
#include "sdk/address/tests/fake_dns.hpp"
#include "sdk/address/tests/run.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace orvanta::address {
namespace {

using testing::FakeDns;
using testing::FakeSrv;
using testing::run;

// Collects the debug lines of one test.
class Lines {
 public:
  Lines() {
    // The sink holds this object's address, so the destructor has to remove it before the members
    // are gone.
    set_debug_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~Lines() { set_debug_sink(nullptr); }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Lower priority comes first, and within one priority the higher weight: beta (10, 20) precedes
// alpha (10, 5). Weight is a fixed order here, not a random draw. Names lose their trailing dots
// and upper case, and the two records for the root name drop out, which leaves five of seven.
// Duplicates survive this stage; they are removed when the URLs are assembled.
TEST(AddressSrv, TargetsAndOrder) {
  std::vector<SrvRecord> records = {{10, 5, 8443, "Alpha."},   {10, 20, 443, "beta."}, {5, 0, 9000, "gamma.local."},
                                    {0, 0, 1, "."},            {0, 0, 2, ""},          {7, 1, 0, "Dup.."},
                                    {7, 1, 0, "dup"}};
  auto ranked = srv_targets(records);
  sort_srv_targets(ranked);
  std::vector<SrvTarget> got;
  for (auto& r : ranked) got.push_back(r.target);
  EXPECT_EQ(got, (std::vector<SrvTarget>{{"gamma.local", 9000}, {"dup", 0}, {"dup", 0}, {"beta", 443},
                                         {"alpha", 8443}}));
  EXPECT_EQ(srv_diagnostic(std::vector<SrvTarget>{}), "[]");
  EXPECT_EQ(srv_diagnostic(std::vector<SrvTarget>{{"a\"b", 1}, {"c", 65535}}),
            "[SrvTarget { host: \"a\\\"b\", port: 1 }, SrvTarget { host: \"c\", port: 65535 }]");
}

// The sort has to be stable: three targets share priority and weight and stay in the order c, a,
// b, while comparing host names would give a, b, c.
TEST(AddressSrv, EqualKeysKeepAnswerOrder) {
  std::vector<RankedTarget> t = {{1, 1, {"c", 1}}, {1, 1, {"a", 1}}, {0, 0, {"z", 1}}, {1, 1, {"b", 1}}};
  sort_srv_targets(t);
  EXPECT_EQ(t[0].target.host, "z");
  EXPECT_EQ(t[1].target.host, "c");
  EXPECT_EQ(t[2].target.host, "a");
  EXPECT_EQ(t[3].target.host, "b");
}

// Each test gets its own responder on its own port, so neither records nor the query list carry
// over.
class AddressDns : public ::testing::Test {
 protected:
  // The limit is only an upper bound; a lookup ends as soon as the answer is in.
  LookupOptions options(std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    return LookupOptions{limit, dns.server()};
  }
  FakeDns dns;
  Lines lines;
};

TEST_F(AddressDns, SrvTargetsComeFirstInPreferenceOrder) {
  dns.answer({{10, 5, 8443, "Alpha."}, {10, 20, 443, "beta."}, {5, 0, 9000, "gamma.local."}, {0, 0, 1, "."}});
  auto got = run(server_candidates("Host", options()));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"https://gamma.local:9000", "http://gamma.local:9000", "https://beta",
                                            "https://alpha:8443", "https://Host"}));
  // Checked before the second lookup below, which adds another query and another line.
  EXPECT_EQ(dns.queries(), std::vector<std::string>{"_orvanta._tcp.host."});
  EXPECT_EQ(lines.get(), std::vector<std::string>{
                             "SRV _orvanta._tcp.host.: [SrvTarget { host: \"gamma.local\", port: 9000 }, "
                             "SrvTarget { host: \"beta\", port: 443 }, SrvTarget { host: \"alpha\", port: 8443 }]"});

  // The typed path goes on every URL, the typed host's included. The five are gamma.local twice,
  // being local, then beta, alpha and Host.
  got = run(server_candidates("Host/chat/", options()));
  ASSERT_TRUE(got);
  for (const auto& c : *got) EXPECT_TRUE(c.ends_with("/chat")) << c;
  EXPECT_EQ(got->size(), 5u);
}

TEST_F(AddressDns, TypedHostDroppedWhenATargetEqualsIt) {
  dns.answer({{0, 0, 443, "HOST."}});
  auto got = run(server_candidates("Host", options()));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<std::string>{"https://host"});
}

// c-ares reports a reply with no records as a failed query, so lookup_srv logs the "kein
// SRV-Eintrag" line and not an empty "SRV" list.
TEST_F(AddressDns, AnswerWithoutTargets) {
  dns.answer({});
  auto got = run(server_candidates("host.example", options()));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<std::string>{"https://host.example"});
  ASSERT_EQ(lines.get().size(), 1u);
  EXPECT_TRUE(lines.get()[0].starts_with("kein SRV-Eintrag _orvanta._tcp.host.example.: ")) << lines.get()[0];
}

// The dots are cut only for the query, which ends in exactly one; the candidate keeps the host as
// typed, with both.
TEST_F(AddressDns, NameErrorFallsBackToTypedHost) {
  dns.set_mode(FakeDns::Mode::NameError);
  auto got = run(server_candidates("Host.Example..", options()));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<std::string>{"https://Host.Example.."});
  EXPECT_EQ(dns.queries(), std::vector<std::string>{"_orvanta._tcp.host.example."});
  ASSERT_EQ(lines.get().size(), 1u);
  EXPECT_TRUE(lines.get()[0].starts_with("kein SRV-Eintrag _orvanta._tcp.host.example.: ")) << lines.get()[0];
}

// The dot keeps the name from counting as local, so it is queried and gets no HTTP candidate.
TEST_F(AddressDns, TrailingDotLocalhostIsLookedUp) {
  dns.answer({});
  auto got = run(server_candidates("localhost.", options()));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<std::string>{"https://localhost."});
  EXPECT_EQ(dns.queries(), std::vector<std::string>{"_orvanta._tcp.localhost."});
}

// The limit ends the wait with its own message, which carries no c-ares error text.
TEST_F(AddressDns, SilentServerIsAbandonedAtTheLimit) {
  dns.set_mode(FakeDns::Mode::Silent);
  auto got = run(server_candidates("host", options(std::chrono::milliseconds(200))));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<std::string>{"https://host"});
  EXPECT_EQ(lines.get(), std::vector<std::string>{"SRV-Abfrage _orvanta._tcp.host. dauerte zu lange"});
}

// The product's own limit of three seconds (default options apart from the
// name server).
TEST_F(AddressDns, SilentServerWithTheRealLimit) {
  // Calls lookup_srv directly and waits out the full limit, so this test takes about three
  // seconds.
  dns.set_mode(FakeDns::Mode::Silent);
  LookupOptions o;
  o.name_servers = dns.server();
  EXPECT_EQ(o.limit, std::chrono::seconds(3));
  auto got = run(lookup_srv("host", o));
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(lines.get(), std::vector<std::string>{"SRV-Abfrage _orvanta._tcp.host. dauerte zu lange"});
}

// The server list is refused while the resolver is set up, before a query is sent, so the line
// names the bare host and not the query name.
TEST(AddressDnsSetup, UnusableResolverGivesNoTargets) {
  Lines lines;
  auto got = run(lookup_srv("host", LookupOptions{std::chrono::seconds(1), "not a server list"}));
  EXPECT_TRUE(got.empty());
  ASSERT_EQ(lines.get().size(), 1u);
  EXPECT_TRUE(lines.get()[0].starts_with("DNS nicht verfügbar, kein SRV für host: ")) << lines.get()[0];
}

}  // namespace
}  // namespace orvanta::address
