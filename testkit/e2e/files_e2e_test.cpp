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
    return read_file(file);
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
  EXPECT_EQ(read_file(alice->home() / "Downloads" / "plain.jpg"), body(uploads[0]));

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

// The SHA-256 of a file, as sha256sum prints it.
std::string sha256_of(const fs::path& file) {
  std::string command = "sha256sum '" + file.string() + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "";
  char hex[65] = {};
  const std::size_t n = std::fread(hex, 1, 64, pipe);
  ::pclose(pipe);
  return std::string(hex, n);
}

// Whether the file holds exactly the fake server's stream pattern (byte i is
// i % 251) of `size` bytes, compared in blocks.
bool holds_pattern(const fs::path& file, std::uint64_t size) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> block(1 << 20);
  std::uint64_t at = 0;
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    for (std::streamsize i = 0; i < in.gcount(); ++i, ++at)
      if (block[static_cast<std::size_t>(i)] != static_cast<char>(at % 251)) return false;
  }
  return at == size;
}

// A file record of the server's view, its content's digest left empty.
Json file_record(std::uint64_t id, std::uint64_t uploader, const std::string& name, const std::string& type,
                 std::uint64_t size) {
  return Json{{"id", id},     {"uploader", uploader}, {"name", name}, {"content_type", type},
              {"size", size}, {"sha256", ""},         {"created_ms", 0}};
}

// A stored "picture" too large to show is refused before anything is
// fetched, however large the server says it is; the page then offers it as a
// file to save.
TEST_F(FilesE2e, PictureTooLargeToShowIsRefusedWithoutFetchingIt) {
  struct Case {
    std::uint64_t id, size;
  };
  const Case cases[] = {{90, std::uint64_t{300} << 20}, {91, (std::uint64_t{32} << 20) + 1}};
  Json seed = text_client_seed();
  Json files = Json::array();
  for (const Case& c : cases)
    files.push_back(file_record(c.id, 2, "riesig.png", "image/png", c.size));
  seed["snapshot"]["files"] = files;
  server.emplace(testkit::TestServerOptions{.seed = seed});
  for (const Case& c : cases)
    server->script({{"method", "GET"}, {"path", "/api/v1/files/" + std::to_string(c.id)},
                    {"stream", {{"bytes", c.size}, {"declare", c.size}}}});
  alice = std::make_unique<HeadlessProcess>(testkit::HeadlessOptions{.home = home.sub("alice")});
  ASSERT_TRUE(alice->call("connect", connect_args(server->http_url(), "alice")).contains("ok"));
  ASSERT_TRUE(conversation_startup_done(*alice));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const double before = reset_peak_mb(alice->pid());
    const int get = alice->send("files_get", {{"instance", 1}, {"file", c.id}});
    Json got = alice->answer(get, std::chrono::minutes(3));
    const double rise = status_mb(alice->pid(), "VmHWM:") - before;
    ASSERT_TRUE(got.contains("err")) << got.dump().substr(0, 200);
    EXPECT_EQ(got["err"]["code"], "too_large_to_show") << got.dump();
    EXPECT_EQ(requests_to(*server, "/api/v1/files/" + std::to_string(c.id)).size(), 0u);
    RecordProperty("resident_rise_mb_" + std::to_string(c.id), std::to_string(rise));
    if (!testkit::kSanitizedBuild) {
      EXPECT_LE(rise, 10.0);
    }
  }
}

// A body that goes on past what the client takes is refused for that cause:
// past the most shown of a file the client holds no record of, or past the
// size the server recorded. Nothing of it is kept.
TEST_F(FilesE2e, ABodyLongerThanTheLimitOrTheRecordedSizeIsRefusedForThatCause) {
  const std::uint64_t recorded = 1 << 20;
  Json seed = text_client_seed();
  seed["snapshot"]["files"] = Json::array({file_record(96, 2, "bild.png", "image/png", recorded)});
  server.emplace(testkit::TestServerOptions{.seed = seed});
  alice = std::make_unique<HeadlessProcess>(testkit::HeadlessOptions{.home = home.sub("alice")});
  ASSERT_TRUE(alice->call("connect", connect_args(server->http_url(), "alice")).contains("ok"));
  ASSERT_TRUE(conversation_startup_done(*alice));
  const std::uint64_t gib = std::uint64_t{1} << 30;
  struct Case {
    std::string what, command;
    std::uint64_t file;
    Json stream;
    std::string code;
  };
  // The 1 GiB body never ends: only a client that stops at its limit
  // answers at all.
  const Case cases[] = {
      {"unrecorded, chunked 1 GiB", "files_get", 95, {{"bytes", gib}, {"stall_after", gib}}, "too_large_to_show"},
      {"unrecorded, 1 GiB declared", "files_get", 95, {{"bytes", gib}, {"declare", gib}, {"stall_after", gib}},
       "too_large_to_show"},
      {"recorded, chunked longer", "files_get", 96, {{"bytes", 3 * recorded}}, "longer_than_file"},
      {"recorded, chunked longer", "files_save", 96, {{"bytes", 3 * recorded}}, "longer_than_file"},
      {"recorded, declared longer", "files_save", 96, {{"bytes", 3 * recorded}, {"declare", 3 * recorded}},
       "longer_than_file"},
      {"recorded, longer after a pause", "files_save", 96,
       {{"bytes", 3 * recorded}, {"stall_after", recorded}, {"stall_ms", 200}}, "longer_than_file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + ": " + c.what);
    server->clear_scripts();
    server->script({{"method", "GET"}, {"path", "/api/v1/files/" + std::to_string(c.file)}, {"stream", c.stream}});
    Json args = {{"instance", 1}, {"file", c.file}};
    if (c.command == "files_save") args["name"] = "bild.png";
    const int id = alice->send(c.command, args);
    Json got = alice->answer(id, std::chrono::seconds(30));
    ASSERT_TRUE(got.contains("err")) << got.dump().substr(0, 200);
    EXPECT_EQ(got["err"]["code"], c.code) << got.dump();
    EXPECT_TRUE(got["err"]["detail"].is_string()) << got.dump();
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(alice->home() / "Downloads", ec) || !fs::exists(alice->home() / "Downloads"));
  }
}

// The part files in a folder: the hidden files a running save writes into.
std::vector<fs::path> part_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(".orvanta-download-")) out.push_back(it->path());
  return out;
}

// A save that the program's end cut short leaves its part file; the next
// start removes it, and only it.
TEST_F(FilesE2e, APartFileLeftByAKilledSaveIsGoneAfterTheNextStart) {
  const std::uint64_t size = std::uint64_t{8} << 20;
  Json seed = text_client_seed();
  seed["snapshot"]["files"] = Json::array({file_record(77, 1, "big.bin", "application/octet-stream", size)});
  server.emplace(testkit::TestServerOptions{.seed = seed});
  server->script({{"method", "GET"}, {"path", "/api/v1/files/77"},
                  {"stream", {{"bytes", size}, {"declare", size}, {"stall_after", 1 << 20}}}});
  const fs::path downloads = home.sub("alice") / "Downloads";
  alice = std::make_unique<HeadlessProcess>(testkit::HeadlessOptions{.home = home.sub("alice")});
  ASSERT_TRUE(alice->call("connect", connect_args(server->http_url(), "alice")).contains("ok"));
  ASSERT_TRUE(conversation_startup_done(*alice));
  alice->send("files_save", {{"instance", 1}, {"file", 77}, {"name", "big.bin"}});
  // The server holds the save after its first MiB.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  auto written = [&] {
    auto parts = part_files(downloads);
    std::error_code ec;
    return parts.size() == 1 && fs::file_size(parts[0], ec) == (1u << 20);
  };
  while (!written() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(written()) << alice->log();
  alice->kill();
  const std::vector<fs::path> left = part_files(downloads);
  ASSERT_EQ(left.size(), 1u);

  // The user's own hidden files, one named almost and one exactly like a
  // part file.
  const std::string mine[] = {".orvanta-download-notes", ".orvanta-download-backup", ".meine-notizen"};
  for (const std::string& name : mine) std::ofstream(downloads / name) << "von Hand: " << name;

  alice = std::make_unique<HeadlessProcess>(testkit::HeadlessOptions{.home = home.sub("alice")});
  ASSERT_TRUE(alice->call("get_app_info").contains("ok"));
  EXPECT_FALSE(fs::exists(left[0]));
  for (const std::string& name : mine) EXPECT_EQ(read_file(downloads / name), "von Hand: " + name);
  EXPECT_EQ(std::distance(fs::directory_iterator(downloads), fs::directory_iterator()), 3);
}

// Two profiles share the user's Downloads folder. The second program starts
// while the first one's save waits half way; its clean-up leaves that part
// file alone, and the save completes with every byte.
TEST_F(FilesE2e, ASecondProgramsStartLeavesARunningSaveAlone) {
  const std::uint64_t size = std::uint64_t{50} << 20;
  const std::uint64_t first = std::uint64_t{8} << 20;
  Json seed = text_client_seed();
  seed["snapshot"]["files"] = Json::array({file_record(77, 1, "big.bin", "application/octet-stream", size)});
  server.emplace(testkit::TestServerOptions{.seed = seed});
  // The server pauses after the first 8 MiB, long enough for the second
  // program to start, then sends the rest.
  server->script({{"method", "GET"}, {"path", "/api/v1/files/77"},
                  {"stream", {{"bytes", size}, {"declare", size}, {"stall_after", first}, {"stall_ms", 6000}}}});
  const fs::path downloads = home.sub("alice") / "Downloads";
  alice = std::make_unique<HeadlessProcess>(testkit::HeadlessOptions{.home = home.sub("alice")});
  ASSERT_TRUE(alice->call("connect", connect_args(server->http_url(), "alice")).contains("ok"));
  ASSERT_TRUE(conversation_startup_done(*alice));
  const int save = alice->send("files_save", {{"instance", 1}, {"file", 77}, {"name", "big.bin"}});
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  auto waiting = [&] {
    auto parts = part_files(downloads);
    std::error_code ec;
    return parts.size() == 1 && fs::file_size(parts[0], ec) == first;
  };
  while (!waiting() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(waiting()) << alice->log();

  HeadlessProcess second(testkit::HeadlessOptions{.home = home.sub("alice"), .args = {"--profile", "zweites"}});
  ASSERT_TRUE(second.call("get_app_info").contains("ok")) << second.log();
  // The second program's clean-up ran while the save still waited.
  ASSERT_TRUE(alice->answer(save, std::chrono::milliseconds(0)).is_null());
  EXPECT_EQ(part_files(downloads).size(), 1u);

  Json saved = alice->answer(save, std::chrono::minutes(2));
  ASSERT_TRUE(saved.contains("ok")) << saved.dump() << alice->log();
  EXPECT_EQ(saved["ok"], (downloads / "big.bin").string());
  EXPECT_TRUE(holds_pattern(downloads / "big.bin", size));
  EXPECT_EQ(part_files(downloads), std::vector<fs::path>{});
}

// A 1 GiB download and the upload of that file go through the real
// programs block by block; commands sent meanwhile are answered before the
// transfer ends (the benchmark files_bench measures the memory).
TEST_F(FilesE2e, LargeSaveAndUploadStreamWhileOtherCommandsAnswer) {
  const std::uint64_t size = std::uint64_t{1} << 30;
  Json seed = text_client_seed();
  seed["snapshot"]["files"] = Json::array({file_record(77, 1, "big.bin", "application/octet-stream", size)});
  seed["snapshot"]["settings"] = Json{{"upload", Json{{"max_file_size", size}}}};
  server.emplace(testkit::TestServerOptions{.seed = seed});
  server->script({{"method", "GET"}, {"path", "/api/v1/files/77"}, {"stream", {{"bytes", size}, {"declare", size}}}});
  server->script({{"method", "POST"}, {"path", "/api/v1/files"}, {"count_body", true}, {"status", 201},
                  {"body", Json{{"id", 78}}}});
  alice = std::make_unique<HeadlessProcess>(testkit::HeadlessOptions{.home = home.sub("alice")});
  ASSERT_TRUE(alice->call("connect", connect_args(server->http_url(), "alice")).contains("ok"));
  ASSERT_TRUE(conversation_startup_done(*alice));

  auto answered_meanwhile = [this](int transfer) {
    for (int i = 0; i < 3; ++i) {
      Json info = alice->call("get_app_info");
      if (!info.contains("ok")) return false;
    }
    // Not taken: the transfer's answer has not come yet.
    return alice->answer(transfer, std::chrono::milliseconds(0)).is_null();
  };

  const int save = alice->send("files_save", {{"instance", 1}, {"file", 77}, {"name", "big.bin"}});
  EXPECT_TRUE(answered_meanwhile(save));
  Json saved = alice->answer(save, std::chrono::minutes(3));
  ASSERT_TRUE(saved.contains("ok")) << saved.dump() << alice->log();
  const fs::path file = saved["ok"].get<std::string>();
  EXPECT_EQ(file, alice->home() / "Downloads" / "big.bin");
  EXPECT_TRUE(holds_pattern(file, size));
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  const int upload = alice->send_file("files_upload", file, {{"instance", "1"}, {"name", "big.bin"}});
  EXPECT_TRUE(answered_meanwhile(upload));
  Json uploaded = alice->answer(upload, std::chrono::minutes(3));
  ASSERT_TRUE(uploaded.contains("ok")) << uploaded.dump();
  EXPECT_EQ(uploaded["ok"], 78);
  auto uploads = requests_to(*server, "/api/v1/files");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["body_size"], size);
  EXPECT_EQ(uploads[0]["body_sha256"], sha256_of(file));
}

}  // namespace
}  // namespace orvanta::e2e
