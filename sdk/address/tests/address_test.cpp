/*
 * Pins down how a typed server address becomes the list of base URLs to try. The tests follow the
 * data upwards: literal parsers and split_host_port first, then the local-host rule and
 * parse_address, and last server_candidates and assemble_candidates, which put the URLs together.
 * Tables of input and expected result carry most cases, and the input streamed into a failure
 * message tells which row broke. The coroutines run to their end on a private io_context through
 * run().
 */
#include "sdk/address/address.hpp"
#include "sdk/address/tests/run.hpp"

#include <gtest/gtest.h>

namespace orvanta::address {
namespace {

using testing::run;

// Each row goes through parse_ipv6 and back through ipv6_canonical, so equal addresses must end in
// one spelling whatever was typed. The mapped form is recognised by value and not by how it was
// written: in "::ffff:c000:0201" the last two groups are the bytes c0 00 02 01, which print as
// 192.0.2.1.
TEST(AddressIpv6, CanonicalText) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:DB8::A", "2001:db8::a"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first of two equal runs
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},              // the longer run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::ffff:c000:0201", "::ffff:192.0.2.1"},
      {"::ffff:0.0.0.0", "::ffff:0.0.0.0"},
      {"::192.0.2.1", "::c000:201"},  // only mapped addresses keep dotted form
      {"fe80:0:0:0:0:0:0:0", "fe80::"},
      {"0:0:0:0:0:0:0:1", "::1"},
  };
  for (const auto& r : rows) {
    auto a = parse_ipv6(r.in);
    // An empty result ends the test here, before the dereference below; the rows after it are then
    // not tried.
    ASSERT_TRUE(a) << r.in;
    EXPECT_EQ(ipv6_canonical(*a), r.out) << r.in;
  }
}

TEST(AddressIpv4, Literals) {
  for (const char* ok : {"0.0.0.0", "10.0.0.5", "255.255.255.255", "192.168.1.1"}) EXPECT_TRUE(parse_ipv4(ok)) << ok;
  for (const char* bad : {"010.0.0.1", "1.2.3", "1.2.3.4.5", "256.0.0.1", "1.2.3.4 ", "1..2.3", "", "a.b.c.d",
                          "1.2.3.04", "1.2.3.-4"})
    EXPECT_FALSE(parse_ipv4(bad)) << bad;
  // parse_ipv6 takes the bare address only. Brackets, a zone such as "%eth0", a ninth group, a
  // second "::" and a group of five digits each make it fail.
  for (const char* bad : {"", "[::1]", "fe80::1%eth0", "1:2:3:4:5:6:7:8:9", "::1::2", "12345::"})
    EXPECT_FALSE(parse_ipv6(bad)) << bad;
}

// Without brackets the last colon separates the port, so "a:b:c" gives host "a:b" and port "c". No
// port (nullopt) and an empty port ("") stay distinct, which lets a caller refuse "host:" and
// still accept "host". The split does not check the port's text, and a missing "]" makes the rest
// of the text the host.
TEST(AddressSplit, HostAndPort) {
  struct Row {
    const char* site;
    HostPort expect;
  } rows[] = {
      {"host", {"host", std::nullopt}},
      {"host:80", {"host", "80"}},
      {"host:", {"host", ""}},
      {"a:b:c", {"a:b", "c"}},
      {"[::1]:8080", {"::1", "8080"}},
      {"[::1]", {"::1", std::nullopt}},
      {"[::1]x:80", {"::1", std::nullopt}},  // text after "]" without ":" is ignored
      {"[::1]:", {"::1", ""}},
      {"[::1", {"::1", std::nullopt}},
      {"", {"", std::nullopt}},
  };
  for (const auto& r : rows) EXPECT_EQ(split_host_port(r.site), r.expect) << r.site;
}

TEST(AddressLocal, Rules) {
  struct Row {
    const char* site;
    bool local;
  } rows[] = {
      {"localhost", true},      {"LocalHost", true},       {"a.localhost", true},   {"printer.local:631", true},
      {".local", true},         {"foo.LOCAL", true},       {"local", false},        {"localhost.", false},
      {"mylocal", false},       {"10.0.0.5", true},        {"127.0.0.1:80", true},  {"172.16.0.1", true},
      {"172.31.0.1", true},     {"172.32.0.1", false},     {"172.15.0.1", false},   {"169.254.3.4", true},
      {"169.253.0.1", false},   {"192.168.1.1", true},     {"192.169.0.1", false},  {"203.0.113.7", false},
      {"0.0.0.0", false},       {"100.64.0.1", false},     {"010.0.0.1", false},    {"[::1]:8080", true},
      {"::1", false},  // without brackets the last ":" separates a port: host ":"
      {"[fe80::1]", true},      {"[febf::1]", true},       {"[fec0::1]", false},    {"[fc00::1]", true},
      {"[fd12::1]", true},      {"[fe00::1]", false},      {"[::]", false},         {"[::ffff:10.0.0.1]", false},
      {"[2001:db8::1]", false},
  };
  for (const auto& r : rows) EXPECT_EQ(is_local_host(r.site), r.local) << r.site;
}

// The error must quote the input exactly as typed, blanks included, so " / " comes back with both
// spaces although the parser ignores outer blanks. Among the refused ports, 65536 is one above the
// largest 16-bit value, and "+" and "++80" mark the limit of the single leading plus that
// HostForms accepts. A blank inside the text is refused too, also a tab or the no-break space C2
// A0.
TEST(AddressParse, InvalidAddressesCarryTheUntrimmedText) {
  for (const char* bad : {"", "   ", "/", "///", " / ", "two words", "a\tb", "host\xC2\xA0name", ":8080",
                          "host:", "host:-1", "host:65536", "host:8o80", "host:+", "host:++80", "[]", "[]:80",
                          "ftp://host", "host/next=https://x", "https://a b", "https://", "http://", "HTTPS:///"}) {
    auto r = parse_address(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), ClientError::Kind::InvalidUrl) << bad;
    EXPECT_EQ(r.error().text(), bad);
  }
}

// A given scheme yields a ParsedUrl with the scheme in lower case and the host's case kept.
// Otherwise the host stays as typed, and the third value is the name for the SRV query: lower
// case, without trailing dots, and absent for an explicit port, an address literal or a local
// host. Text that is a complete IPv6 literal is taken as one before any port is split off, so
// "::1:8080" is the address [::1:8080] and not port 8080 on ::1.
TEST(AddressParse, HostForms) {
  struct Row {
    const char* in;
    ParsedAddress expect;
  } rows[] = {
      {"  HTTPS://Host/base/  ", ParsedUrl{"https://Host/base"}},
      {"Http://Host", ParsedUrl{"http://Host"}},
      {"example.org", ParsedHost{"example.org", "", "example.org", false}},
      {"Example.ORG.", ParsedHost{"Example.ORG.", "", "example.org", false}},
      {"example.org/chat/", ParsedHost{"example.org", "/chat", "example.org", false}},
      {"example.org/a?b#c", ParsedHost{"example.org", "/a?b#c", "example.org", false}},
      {"example.org:+80", ParsedHost{"example.org:+80", "", std::nullopt, false}},
      {"example.org:0080", ParsedHost{"example.org:0080", "", std::nullopt, false}},
      {"example.org:8443/x", ParsedHost{"example.org:8443", "/x", std::nullopt, false}},
      {"203.0.113.7", ParsedHost{"203.0.113.7", "", std::nullopt, false}},
      {"10.0.0.5", ParsedHost{"10.0.0.5", "", std::nullopt, true}},
      {"2001:DB8:0:0:0:0:0:1", ParsedHost{"[2001:db8::1]", "", std::nullopt, false}},
      {"::1:8080", ParsedHost{"[::1:8080]", "", std::nullopt, false}},
      {"::1", ParsedHost{"[::1]", "", std::nullopt, true}},
      {"[::1]:8080/x", ParsedHost{"[::1]:8080", "/x", std::nullopt, true}},
      {"[2001:db8::1]", ParsedHost{"[2001:db8::1]", "", std::nullopt, false}},
      {"localhost.", ParsedHost{"localhost.", "", "localhost", false}},
      {"LocalHost", ParsedHost{"LocalHost", "", std::nullopt, true}},
      // The first eight bytes end inside "é": no scheme, parsed as a host name.
      {"httpsxy\xC3\xA9.example", ParsedHost{"httpsxy\xC3\xA9.example", "", "httpsxy\xC3\xA9.example", false}},
  };
  for (const auto& r : rows) {
    auto got = parse_address(r.in);
    ASSERT_TRUE(got) << r.in;
    EXPECT_EQ(*got, r.expect) << r.in;
  }
}

// Addresses that need no DNS at all: server_candidates answers from the text.
TEST(AddressCandidates, WithoutLookup) {
  struct Row {
    const char* in;
    std::vector<std::string> expect;
  } rows[] = {
      {"  HTTPS://Host/base/  ", {"https://Host/base"}},
      {"Http://Host", {"http://Host"}},
      {"Host:+80", {"https://Host:+80"}},
      {"Host:8443/x", {"https://Host:8443/x"}},
      {"10.0.0.5", {"https://10.0.0.5", "http://10.0.0.5"}},
      {"172.31.0.1", {"https://172.31.0.1", "http://172.31.0.1"}},
      {"169.254.3.4", {"https://169.254.3.4", "http://169.254.3.4"}},
      {"172.32.0.1", {"https://172.32.0.1"}},
      {"169.253.0.1", {"https://169.253.0.1"}},
      {"203.0.113.7", {"https://203.0.113.7"}},
      {"fe80::1", {"https://[fe80::1]", "http://[fe80::1]"}},
      {"2001:DB8:0:0:0:0:0:1", {"https://[2001:db8::1]"}},
      {"::1:8080", {"https://[::1:8080]"}},
      {"[::1]:8080/x", {"https://[::1]:8080/x", "http://[::1]:8080/x"}},
      {"LocalHost", {"https://LocalHost", "http://LocalHost"}},
      {"printer.local:631", {"https://printer.local:631", "http://printer.local:631"}},
      {"a.localhost//", {"https://a.localhost", "http://a.localhost"}},
  };
  for (const auto& r : rows) {
    auto parsed = parse_address(r.in);
    ASSERT_TRUE(parsed) << r.in;
    // A failed lookup falls back to the typed host and would give the same list, so the absence of
    // srv_host is checked directly.
    if (auto* host = std::get_if<ParsedHost>(&*parsed)) {
      EXPECT_FALSE(host->srv_host) << r.in;
    }
    // A name server that does not exist: any lookup would show up as a delay
    // and an empty answer, never as a different list.
    auto got = run(server_candidates(r.in, LookupOptions{std::chrono::milliseconds(1), "127.0.0.1:9"}));
    ASSERT_TRUE(got) << r.in;
    EXPECT_EQ(*got, r.expect) << r.in;
  }
}

TEST(AddressCandidates, InvalidAddress) {
  auto got = run(server_candidates(" ftp://x ", {}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "ungültige Server-Adresse \" ftp://x \", erwartet http:// oder https://");
}

TEST(AddressCandidates, AssembleFromSrvTargets) {
  ParsedHost host{"Host", "/chat", "host", false};
  std::vector<SrvTarget> targets = {{"gamma.local", 9000}, {"beta", 443}, {"alpha", 8443}, {"2001:DB8::1", 8443},
                                    {"10.1.1.1", 443}};
  EXPECT_EQ(assemble_candidates(host, targets),
            (std::vector<std::string>{"https://gamma.local:9000/chat", "http://gamma.local:9000/chat",
                                      "https://beta/chat", "https://alpha:8443/chat",
                                      "https://[2001:db8::1]:8443/chat", "https://10.1.1.1/chat",
                                      "http://10.1.1.1/chat", "https://Host/chat"}));
  // Case-insensitive de-duplication keeps the first spelling.
  EXPECT_EQ(assemble_candidates(ParsedHost{"HOST", "", "host", false}, {{"host", 443}}),
            (std::vector<std::string>{"https://host"}));
}

// The whole URL is compared without regard to case, so "/x" and "/X" count as the same path too.
// The scheme still tells entries apart, which keeps the HTTPS and HTTP forms of one local host
// both in the list.
TEST(AddressCandidates, InsertOnce) {
  std::set<std::string> seen;
  EXPECT_TRUE(insert_candidate_once(seen, "https://A/x"));
  EXPECT_FALSE(insert_candidate_once(seen, "https://a/X"));
  EXPECT_TRUE(insert_candidate_once(seen, "http://a/x"));
}

}  // namespace
}  // namespace orvanta::address
