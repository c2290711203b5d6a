#include <gtest/gtest.h>

#include "client/app/core.hpp"
#include "client/shell/detail/context.hpp"
#include "client/shell/run.hpp"

namespace orvanta::client::shell {
namespace {

TEST(Context, TheEmbeddedManifestDescribesTheProgram) {
  auto ctx = generate_context();
  ASSERT_TRUE(ctx.has_value()) << ctx.error();
  EXPECT_EQ(ctx->config.product_name, "Orvanta");
  EXPECT_EQ(ctx->config.version, "0.4.0");
  EXPECT_EQ(ctx->config.identifier, "net.orvanta.client");
  ASSERT_EQ(ctx->windows.size(), 1u);
  const WindowEntry* main = ctx->window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->title, "Orvanta");
  EXPECT_EQ(main->page, "index.html");
  EXPECT_EQ(main->width, 1200);
  EXPECT_EQ(main->height, 760);
  EXPECT_EQ(main->min_width, 640);
  EXPECT_EQ(main->min_height, 480);
  EXPECT_TRUE(main->visible);
  EXPECT_EQ(ctx->config.deep_link_schemes, std::vector<std::string>{"orvanta"});
  // Members of the facilities object in their order, and the updater's own.
  ASSERT_TRUE(ctx->facilities.contains("deep-link"));
  const Json& updater = ctx->config.updater;
  ASSERT_TRUE(updater["endpoints"].is_array());
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  std::string endpoint = updater["endpoints"][0];
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/latest.json"));
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
  EXPECT_EQ(updater["requireSignedVersion"], true);
  EXPECT_EQ(updater["windows"]["installMode"], "passive");
  EXPECT_TRUE(updates_configured(ctx->config));
  ASSERT_NE(ctx->assets, nullptr);
  EXPECT_NE(ctx->assets->find("/index.html"), nullptr);
  EXPECT_EQ(ctx->access.size(), 103u);
}

TEST(Context, BrokenManifestsFailTheBuildOfTheContext) {
  static const assets::AssetEntry kNone[] = {{"/index.html", "", 0}};
  assets::AssetTable table(kNone, {});
  const char* cases[] = {
      "",
      "[]",
      R"({"version":"0.4.0","identifier":"a.b.c","windows":[]})",
      R"({"product":"O","version":"0.4","identifier":"a.b.c","windows":[]})",
      R"({"product":"O","version":"01.4.0","identifier":"a.b.c","windows":[]})",
      R"({"product":"O","version":"0.4.0","identifier":"a.b.c"})",
      R"({"product":"O","version":"0.4.0","identifier":"a.b.c","windows":[1]})",
      R"({"product":"O","version":"0.4.0","identifier":"a.b.c","windows":[],
          "facilities":{"updater":{"endpoints":["http://plain/latest.json"],"pubkey":"k"}}})",
  };
  for (const char* text : cases) EXPECT_FALSE(context_from_manifest(text, table).has_value()) << text;

  auto ok = context_from_manifest(
      R"({"product":"O","version":"1.2.3-beta.1","identifier":"a.b.c","windows":[{"label":"main"}]})", table);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_FALSE(updates_configured(ok->config));  // no updater object
  EXPECT_EQ(ok->window("main")->width, 800);      // the shell's defaults
  EXPECT_EQ(ok->window("other"), nullptr);
}

TEST(Context, TheContextThreadHasAnEightMebibyteStack) {
  // Uses about 6 MiB of stack: more than a default thread may have.
  std::size_t used = 0;
  ASSERT_TRUE(run_on_big_stack(kContextStackSize, [&] {
    volatile char block[6 * 1024 * 1024];
    block[0] = 1;
    block[sizeof(block) - 1] = 2;
    used = sizeof(block) + static_cast<std::size_t>(block[0]);
  }));
  EXPECT_GT(used, 6u * 1024 * 1024);
}

}  // namespace
}  // namespace orvanta::client::shell
