// A photo with GPS data uploaded through orvanta-headless reaches
// orvanta-testserver without it (exiftool reads both sides), and the file
// store commands list, save and delete through the real programs.
#include "testkit/e2e/e2e_support.hpp"

#include "sdk/wire/base64.hpp"
#include "testkit/photo/photo.hpp"

namespace orvanta::e2e {
namespace {

std::vector<std::uint8_t> wire_bytes(const std::string& text) {
  auto bytes = wire::base64_decode(text);
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

class FilesE2e : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure() && alice) std::cerr << "--- program log\n" << alice->log() << "\n";
  }

  // A photo with GPS position (and, when given, an orientation) as exiftool
  // writes it.
  std::string photo(const std::string& name, std::optional<int> orientation) {
    const fs::path file = home.sub("photos") / name;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << testkit::small_jpeg();
    testkit::tag_as_camera_photo(file, orientation);
    return slurp(file);
  }

  fs::path uploaded_file(const std::string& bytes, const std::string& name) {
    const fs::path file = home.sub("uploaded") / name;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }

  TestHome home;
  std::optional<TestServer> server;
  std::unique_ptr<HeadlessProcess> alice;
};

TEST_F(FilesE2e, PhotoReachesTheServerWithoutItsMetadata) {
  server.emplace(testkit::TestServerOptions{.seed = text_client_seed()});
  alice = std::make_unique<HeadlessProcess>(testkit::HeadlessOptions{.home = home.sub("alice")});
  ASSERT_TRUE(alice->call("connect", connect_args(server->http_url(), "alice")).contains("ok"));

  const std::string plain = photo("plain.jpg", std::nullopt);
  const std::string turned = photo("turned.jpg", 6);
  // The photos as written carry what the upload must remove.
  const Json before = testkit::photo_tags(home.sub("photos") / "turned.jpg");
  ASSERT_TRUE(before.contains("GPS:GPSLatitude")) << before.dump();
  ASSERT_TRUE(before.contains("IFD0:Make")) << before.dump();

  Json first = alice->call_raw("files_upload", plain, {{"instance", "1"}, {"name", "plain.jpg"}});
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  Json second = alice->call_raw("files_upload", turned, {{"instance", "1"}, {"name", "turned.jpg"}});
  ASSERT_TRUE(second.contains("ok")) << second.dump();

  auto uploads = requests_to(*server, "/api/v1/files");
  ASSERT_EQ(uploads.size(), 2u);
  auto body = [](const Json& record) {
    auto bytes = wire_bytes(record["body_base64"].get<std::string>());
    return std::string(bytes.begin(), bytes.end());
  };
  const Json plain_tags = testkit::photo_tags(uploaded_file(body(uploads[0]), "plain.jpg"));
  EXPECT_EQ(testkit::identifying_tags(plain_tags), std::vector<std::string>{}) << plain_tags.dump();
  EXPECT_FALSE(plain_tags.contains("ExifTool:Warning")) << plain_tags.dump();
  const Json turned_tags = testkit::photo_tags(uploaded_file(body(uploads[1]), "turned.jpg"));
  EXPECT_EQ(testkit::identifying_tags(turned_tags), std::vector<std::string>{"IFD0:Orientation"}) << turned_tags.dump();

  // The stored file comes back as it was stored, and saves under its name.
  Json got = alice->call("files_get", {{"instance", 1}, {"file", first["ok"]}});
  ASSERT_TRUE(got.contains("ok_b64")) << got.dump();
  auto got_bytes = wire_bytes(got["ok_b64"].get<std::string>());
  EXPECT_EQ(std::string(got_bytes.begin(), got_bytes.end()), body(uploads[0]));
  Json saved = alice->call("files_save", {{"instance", 1}, {"file", first["ok"]}, {"name", "plain.jpg"}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  EXPECT_EQ(saved["ok"], (alice->home() / "Downloads" / "plain.jpg").string());
  EXPECT_EQ(slurp(alice->home() / "Downloads" / "plain.jpg"), body(uploads[0]));

  Json avatar = alice->call("files_set_avatar", {{"instance", 1}, {"file", second["ok"]}});
  ASSERT_TRUE(avatar.contains("ok") && avatar["ok"].is_null()) << avatar.dump();
  Json listed = alice->call("files_list", {{"instance", 1}});
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  ASSERT_EQ(listed["ok"].size(), 2u);
  EXPECT_EQ(listed["ok"][1]["name"], "turned.jpg");
  EXPECT_EQ(listed["ok"][1]["usages"], Json::parse(R"([{"type":"avatar","user":1}])"));
  EXPECT_EQ(alice->call("files_usage", {{"instance", 1}})["ok"]["used_bytes"],
            body(uploads[0]).size() + body(uploads[1]).size());
  Json deleted = alice->call("files_delete", {{"instance", 1}, {"file", first["ok"]}});
  ASSERT_TRUE(deleted.contains("ok") && deleted["ok"].is_null()) << deleted.dump();
  EXPECT_EQ(alice->call("files_list", {{"instance", 1}})["ok"].size(), 1u);
}

}  // namespace
}  // namespace orvanta::e2e
