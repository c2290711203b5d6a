/*
 * Checks path resolution, decompression and content types against a small in-memory front end,
 * then checks the table embedded by the build. The fixture compresses its own files and builds
 * entries that view them; each test makes a table over those entries, or over an altered copy, and
 * queries it. Damaged entries are made by changing the stream or the recorded size, which shows
 * that both are verified.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "client/assets/assets.hpp"

namespace orvanta::assets {
namespace {

std::string pack(std::string_view plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
  // The encoder takes the capacity in this variable and replaces it with the number of bytes
  // written, to which the buffer is then cut.
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

std::string text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// A small front end: the start page, one page with its own file, one folder
// with an index, a script and a file name that needs escaping.
class FixtureTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // All streams are packed before the first entry is made. The entries hold views into these
    // strings, and a growing vector would move the strings and leave earlier views dangling.
    for (const auto& [path, plain] : files_) packed_.push_back(pack(plain));
    for (std::size_t i = 0; i < files_.size(); ++i) {
      entries_.push_back({files_[i].first, packed_[i], files_[i].second.size()});
    }
  }
  // Tests pick files by position: 0 must stay the start page and 1 the about page, whose plain
  // text is 10 bytes long.
  std::vector<std::pair<std::string, std::string>> files_ = {
      {"/index.html", "<!doctype html>start"},
      {"/about.html", "about page"},
      {"/docs/index.html", "docs index"},
      {"/_app/immutable/entry/start.Ab3_-x9Z.js", "export {}"},
      {"/a b.css", "body{}"},
  };
  std::vector<std::string> packed_;
  // Views into the two members above, which must not change once SetUp has run.
  std::vector<AssetEntry> entries_;
};

TEST_F(FixtureTable, RequestPathsResolveByTheFallbackRules) {
  AssetTable table(entries_, {});
  struct Case {
    const char* request;
    const char* path;
    const char* type;
  };
  // The empty request gains a slash and so acts as "/". "/%zz" is a broken escape and
  // "/about%00.html" decodes to a NUL, and both end at the start page. An unknown script path also
  // gets the start page, with the HTML type.
  const Case cases[] = {
      {"/", "/index.html", "text/html; charset=utf-8"},
      {"", "/index.html", "text/html; charset=utf-8"},
      {"/index.html", "/index.html", "text/html; charset=utf-8"},
      {"/_app/immutable/entry/start.Ab3_-x9Z.js", "/_app/immutable/entry/start.Ab3_-x9Z.js",
       "text/javascript; charset=utf-8"},
      {"/about", "/about.html", "text/html; charset=utf-8"},
      {"/docs", "/docs/index.html", "text/html; charset=utf-8"},
      {"/docs/", "/docs/index.html", "text/html; charset=utf-8"},
      {"/styleguide", "/index.html", "text/html; charset=utf-8"},
      {"/no/such/route", "/index.html", "text/html; charset=utf-8"},
      {"/missing.js", "/index.html", "text/html; charset=utf-8"},
      {"/a%20b.css", "/a b.css", "text/css; charset=utf-8"},
      {"/%zz", "/index.html", "text/html; charset=utf-8"},
      {"/about%00.html", "/index.html", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto served = table.serve(c.request);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->path, c.path);
    EXPECT_EQ(served->content_type, c.type);
    // Each expected path must name a fixture file, because the result is dereferenced without a
    // check.
    auto it = std::find_if(files_.begin(), files_.end(), [&](auto& f) { return f.first == c.path; });
    EXPECT_EQ(text(served->body), it->second);
  }
}

TEST_F(FixtureTable, EachLookupDecodesIntoAFreshBuffer) {
  AssetTable table(entries_, {});
  auto a = table.lookup("/about.html");
  auto b = table.lookup("/about.html");
  ASSERT_TRUE(a && b);
  // Both results are still alive here, so different addresses prove that there are two buffers.
  EXPECT_NE(a->data(), b->data());
  EXPECT_EQ(text(*a), "about page");
  EXPECT_FALSE(table.lookup("/about").has_value());  // exact lookup has no fallback
}

TEST_F(FixtureTable, DamagedEntriesCountAsMissing) {
  std::string corrupt = packed_[1];
  // The flipped bits spoil the middle of the stream. The byte added after it is a second defect:
  // should the altered stream still decode to its end, the leftover input gets it refused.
  corrupt[corrupt.size() / 2] ^= 0x5a;
  corrupt.push_back('\x01');
  struct Case {
    const char* name;
    AssetEntry entry;
  };
  // Recorded sizes of 9 and 11 against the real 10 exercise the too-long and too-short checks. The
  // empty stream fails because the decoder still wants input.
  const Case cases[] = {
      {"corrupt stream", {"/about.html", corrupt, files_[1].second.size()}},
      {"recorded size too small", {"/about.html", packed_[1], files_[1].second.size() - 1}},
      {"recorded size too large", {"/about.html", packed_[1], files_[1].second.size() + 1}},
      {"empty stream", {"/about.html", "", 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The intact start page is kept beside the bad entry, so that serve has something to fall back
    // to after skipping "/about.html".
    std::vector<AssetEntry> entries = {entries_[0], c.entry};
    AssetTable table(entries, {});
    EXPECT_FALSE(table.lookup("/about.html").has_value());
    auto served = table.serve("/about");  // falls back to the start page
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->path, "/index.html");
  }
}

TEST_F(FixtureTable, NoStartPageMeansNothingToServe) {
  // Leaves out entry 0, the start page. An unknown route then has no last resort, while "/about"
  // still resolves through its own file.
  std::vector<AssetEntry> entries(entries_.begin() + 1, entries_.end());
  AssetTable table(entries, {});
  EXPECT_FALSE(table.serve("/whatever").has_value());
  EXPECT_TRUE(table.serve("/about").has_value());
}

TEST(ContentType, ByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  // Covers an upper-case extension, a dot in a folder name only, and a final dot with nothing
  // after it.
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/x/y.JS", "text/javascript; charset=utf-8"},
      {"/s.css", "text/css; charset=utf-8"},
      {"/_app/version.json", "application/json"},
      {"/favicon.svg", "image/svg+xml"},
      {"/f.woff2", "font/woff2"},
      {"/noext", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
      {"/trailingdot.", "application/octet-stream"},
      {"/x.unknown", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

TEST(EmbeddedAssets, TheBuiltFrontEndIsCompleteAndDecodes) {
  const AssetTable& table = embedded_assets();
  ASSERT_NE(table.find("/index.html"), nullptr);
  std::size_t scripts = 0;
  for (const auto& e : table.entries()) {
    SCOPED_TRACE(std::string(e.path));
    // Fatal, because calling front on an empty path would be undefined.
    ASSERT_FALSE(e.path.empty());
    EXPECT_EQ(e.path.front(), '/');
    auto plain = table.lookup(e.path);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->size(), e.plain_size);
    if (e.path.ends_with(".js")) ++scripts;
  }
  // Dereferenced below without its own check: the entry was found at the top, and the loop has
  // stopped the test if any entry fails to decode.
  auto index = table.lookup("/index.html");
  EXPECT_NE(text(*index).find("<html"), std::string::npos);
  auto hashes = table.script_hashes();
  EXPECT_EQ(hashes.size(), scripts);
  EXPECT_TRUE(std::is_sorted(hashes.begin(), hashes.end()));
  for (auto h : hashes) {
    EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("='")) << h;
    // The opening quote and "sha256-" make 8 characters, the 32-byte digest takes 44 in base64
    // with one "=" of padding, and the closing quote adds 1, giving 53.
    EXPECT_EQ(h.size(), 8u + 44u + 1u);
  }
}

}  // namespace
}  // namespace orvanta::assets
