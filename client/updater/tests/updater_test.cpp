/*
 * Tests the updater from configuration to installed file, without a network. FakeFetcher stands in
 * for the HTTPS client and answers from a map, so a test decides what each address serves and can
 * see which were asked. Pure functions are checked with tables; the tests that need a real key or
 * signature make them with the minisign tool and skip without it. The install test works on real
 * files in the key pair's temporary folder.
 */
#include "client/updater/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "keys.hpp"

using namespace orvanta;
using namespace orvanta::client;
using namespace orvanta::client::updater;
using namespace orvanta::client::updater::testing;

namespace {

// Answers a known address with its stored page and an unknown one with the error "404". A
// successful get reports the whole body as one Progress event between Started and Finished; a
// failed one reports nothing.
class FakeFetcher final : public Fetcher {
 public:
  std::map<std::string, std::string> pages;
  // Filled before the lookup, so failed requests are recorded too, in the order they were made.
  std::vector<std::string> asked;
  Result<std::string, std::string> get(const std::string& url, const ProgressFn& progress) override {
    asked.push_back(url);
    auto it = pages.find(url);
    if (it == pages.end()) return unexpected(std::string("404"));
    // check_for_update passes an empty function, which must not be called.
    if (progress) {
      progress({DownloadEvent::Kind::Started, it->second.size(), 0});
      progress({DownloadEvent::Kind::Progress, std::nullopt, it->second.size()});
      progress({DownloadEvent::Kind::Finished, std::nullopt, 0});
    }
    return it->second;
  }
};

// The package is listed under current_target(), so the tests hold on whatever machine runs them.
std::string manifest(const std::string& version, const std::string& url, const std::string& sig) {
  Json m{{"version", version}, {"notes", "n"}, {"pub_date", "2026-01-01T00:00:00Z"},
         {"platforms", {{current_target(), {{"url", url}, {"signature", sig}}}}}};
  return m.dump();
}

}  // namespace

TEST(UpdaterConfig, OnlyHttpsEndpointsAndAReadableKey) {
  if (!have_minisign()) GTEST_SKIP() << "no minisign";
  KeyPair keys;
  ASSERT_TRUE(keys.ok);
  const std::string key = keys.build_key();
  struct Case {
    Json updater;
    bool ok;
  };
  // One address that is not HTTPS spoils the whole configuration, even next to a good one. The
  // blank key is trimmed to nothing and then fails on its length.
  const std::vector<Case> cases = {
      {{{"endpoints", {"https://updates.example/latest.json"}}, {"pubkey", key}}, true},
      {{{"endpoints", {"http://updates.example/latest.json"}}, {"pubkey", key}}, false},
      {{{"endpoints", {"https://a/latest.json", "ftp://b/latest.json"}}, {"pubkey", key}}, false},
      {{{"endpoints", Json::array()}, {"pubkey", key}}, false},
      {{{"endpoints", {"https://a/latest.json"}}, {"pubkey", "   "}}, false},
      {{{"endpoints", {"https://a/latest.json"}}}, false},
      {nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(read_updater_config(c.updater)), c.ok) << c.updater.dump();
}

TEST(UpdaterUrls, HttpsWithAHostOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"https://host/latest.json", true}, {"HTTPS://host:8443/x", true},
      {"http://host/latest.json", false}, {"https:///latest.json", false},
      {"https://user@host/x", false},     {"https://host/a b", false},
      {"file:///etc/passwd", false},      {"", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(is_https_url(url), ok) << url;
}

TEST(UpdaterVersions, SemanticOrder) {
  struct Case {
    const char *a, *b;
    std::optional<int> order;
  };
  // An empty order means that one side is not a version: "1.0" has two parts and "01.0.0" a
  // leading zero. The pair alpha.2 and alpha.10 shows that digits compare by value, since as text
  // "10" would come first.
  const Case cases[] = {
      {"0.4.0", "0.4.0", 0},   {"0.5.0", "0.4.0", 1},         {"0.4.0", "0.10.0", -1},
      {"1.0.0-rc.1", "1.0.0", -1}, {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.2", "1.0.0-alpha.10", -1}, {"1.0.0-1", "1.0.0-alpha", -1},
      {"1.0.0+build.7", "1.0.0", 0}, {"v1.0.0", "1.0.0", 0},
      {"1.0", "1.0.0", std::nullopt}, {"01.0.0", "1.0.0", std::nullopt}, {"x", "1.0.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(UpdaterManifest, OffersOnlyNewerVersionsOverHttps) {
  auto newer = parse_manifest(manifest("0.5.0", "https://h/pkg", "sig"), "0.4.0", current_target());
  ASSERT_TRUE(newer && *newer);
  EXPECT_EQ((*newer)->version, "0.5.0");
  EXPECT_EQ((*newer)->url, "https://h/pkg");
  // The last one is a pre-release of the running 0.4.0 and so ranks below it.
  for (const char* v : {"0.4.0", "0.3.9", "0.4.0-rc.1"}) {
    auto none = parse_manifest(manifest(v, "https://h/pkg", "sig"), "0.4.0", current_target());
    // "Nothing newer" is a success holding an empty offer, distinct from the errors expected
    // further down.
    ASSERT_TRUE(none) << v;
    EXPECT_FALSE(*none) << v;
  }
  EXPECT_FALSE(parse_manifest(manifest("0.5.0", "http://h/pkg", "sig"), "0.4.0", current_target()));
  // The manifest lists only this machine's target, so another one finds no package, which is an
  // error and not an empty offer.
  EXPECT_FALSE(parse_manifest(manifest("0.5.0", "https://h/pkg", "sig"), "0.4.0", "other-target"));
  EXPECT_FALSE(parse_manifest("[]", "0.4.0", current_target()));
  EXPECT_FALSE(parse_manifest(R"({"version": "soon"})", "0.4.0", current_target()));
}

TEST(UpdaterInstall, OnlyVerifiedBytesAreInstalled) {
  if (!have_minisign()) GTEST_SKIP() << "no minisign";
  KeyPair keys;
  ASSERT_TRUE(keys.ok);
  auto config = read_updater_config(
      Json{{"endpoints", {"https://u/latest.json"}}, {"pubkey", keys.build_key()}});
  ASSERT_TRUE(config) << config.error();
  const std::string pkg = "#!/bin/sh\necho new\n";
  // Lies in the key pair's folder, so it is removed with it, and has another name than the "pkg"
  // file that sign() writes there.
  const auto target = keys.dir / "orvanta";
  const std::string old = "old program";

  struct Case {
    const char* name;
    std::string served;     // bytes the package address answers
    std::string signature;  // the manifest's signature
    std::string url;
    bool ok;
  };
  // The first signature is passed as Base64 and the others as plain text, so both accepted forms
  // reach the installer. In the last row package and signature agree, and only the address is at
  // fault.
  const std::vector<Case> cases = {
      {"good", pkg, base64(keys.sign(pkg, "version:0.5.0", false)), "https://u/pkg", true},
      {"legacy kind", pkg, keys.sign(pkg, "version:0.5.0", true), "https://u/pkg", true},
      {"tampered package", pkg + " ", keys.sign(pkg, "version:0.5.0", false), "https://u/pkg", false},
      {"signed for another version", pkg, keys.sign(pkg, "version:0.4.1", false), "https://u/pkg", false},
      {"http package", pkg, keys.sign(pkg, "version:0.5.0", false), "http://u/pkg", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the old program, so a refusal can be seen to have left it untouched.
    spit(target, old);
    FakeFetcher fetcher;
    fetcher.pages[c.url] = c.served;
    std::vector<DownloadEvent::Kind> seen;
    UpdateOffer offer{"0.5.0", c.url, c.signature, ""};
    auto r = download_and_install(*config, offer, fetcher,
                                  [&](const DownloadEvent& e) { seen.push_back(e.kind); }, target);
    EXPECT_EQ(bool(r), c.ok) << (r ? "" : r.error());
    if (c.ok) {
      EXPECT_EQ(read_file(target), pkg);
      struct stat st {};
      ::stat(target.c_str(), &st);
      // The mask drops the file type bits and leaves the permissions, which must let the new
      // program run.
      EXPECT_EQ(st.st_mode & 0777, 0755u);
      EXPECT_EQ(seen, (std::vector<DownloadEvent::Kind>{DownloadEvent::Kind::Started,
                                                        DownloadEvent::Kind::Progress,
                                                        DownloadEvent::Kind::Finished}));
    } else {
      EXPECT_EQ(read_file(target), old);
      // This is the suffix write_executable gives its temporary file; a refused package must not
      // get as far as creating it.
      EXPECT_FALSE(std::filesystem::exists(target.string() + ".update"));
    }
  }
}

TEST(UpdaterCheck, TriesEndpointsInOrder) {
  if (!have_minisign()) GTEST_SKIP() << "no minisign";
  KeyPair keys;
  ASSERT_TRUE(keys.ok);
  auto config = *read_updater_config(Json{{"endpoints", {"https://a/latest.json", "https://b/latest.json"}},
                                          {"pubkey", keys.build_key()}});
  FakeFetcher fetcher;
  // Only the second address has a page, so the first answers "404" and the search has to go on.
  fetcher.pages["https://b/latest.json"] = manifest("0.5.0", "https://b/pkg", "s");
  auto offer = check_for_update(config, "0.4.0", fetcher);
  ASSERT_TRUE(offer && *offer);
  EXPECT_EQ(fetcher.asked, (std::vector<std::string>{"https://a/latest.json", "https://b/latest.json"}));
  // With both addresses failing the result is an error, not an empty offer.
  fetcher.pages.clear();
  EXPECT_FALSE(check_for_update(config, "0.4.0", fetcher));
}

TEST(UpdaterFetch, PlainHttpIsRefusedBeforeConnecting) {
  auto fetcher = make_https_fetcher();
  // The refusal comes before libcurl is even looked up, so nothing has to listen on the port.
  // Looking for "HTTPS" in the error tells it from a failed connection.
  auto r = fetcher->get("http://127.0.0.1:9/latest.json", {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("HTTPS"), std::string::npos);
}
