// The file store commands through the dispatcher against a scripted server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "client/files/files.hpp"
#include "client/messages/tests/command_fixture.hpp"
#include "sdk/wire/base64.hpp"

namespace orvanta::client {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;


std::string bytes_of(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// A JPEG with an Exif segment that names orientation 6 and carries a GPS
// tag, and the same picture as it must reach the server.
const std::string kExif = std::string("Exif\0\0II\x2A\0\x08\0\0\0\x02\0", 16) +
                          std::string("\x12\x01\x03\0\x01\0\0\0\x06\0\0\0", 12) +
                          std::string("\x25\x88\x04\0\x01\0\0\0\x26\0\0\0", 12) + std::string(4, '\0');
const std::string kBody = std::string("\xFF\xDB\x00\x04\x01\x02\xFF\xDA\x00\x02\x11\x22\xFF\xD9", 14);
const std::string kPhoto = std::string("\xFF\xD8\xFF\xE1", 4) + std::string(1, '\0') +
                           std::string(1, static_cast<char>(kExif.size() + 2)) + kExif + kBody;
const std::string kStripped = std::string("\xFF\xD8\xFF\xE1\x00\x22" "Exif\0\0II\x2A\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x06\0\0\0\0\0\0\0", 38) + kBody;

class FilesCommands : public testing::CommandFixture {
 protected:
  FilesCommands() {
    register_files_commands(*table);
    connect(server.http_url());
    home = t.tmp.path() / "home";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  }

  std::string invoke(const std::string& name, Payload payload, Headers headers = {}) {
    auto r = std::make_shared<testing::AnswerRecorder>();
    Dispatcher d(*t.app, table, runtime);
    if (!d.invoke(Call{name, std::move(payload), std::move(headers), r})) return "not found";
    return r->wait();
  }
  std::string upload(const std::string& body, Headers headers) {
    return invoke("files_upload", Bytes(body.begin(), body.end()), std::move(headers));
  }
  json last_request() {
    auto all = server.requests();
    server.clear_requests();
    return all.empty() ? json() : all.back();
  }
  static std::string header(const json& request, const std::string& name) {
    for (const auto& h : request["headers"])
      if (h[0].get<std::string>() == name) return h[1].get<std::string>();
    return "<absent>";
  }
  static std::string body(const json& request) {
    auto bytes = wire::base64_decode(request["body_base64"].get<std::string>());
    return bytes ? bytes_of(*bytes) : "<bad base64>";
  }

  fs::path home;
};

TEST_F(FilesCommands, UploadReadsItsHeadersInOrder) {
  server.script({{"method", "POST"}, {"path", "/api/v1/files"}, {"status", 201}, {"body", R"({"id": 42, "name": "x"})"}});
  struct Case {
    Headers headers;
    std::string answer;
  };
  const std::string bad_instance = R"(err:{"code":"invalid_input","detail":"instance"})";
  const Case cases[] = {
      {{{"instance", "+1"}}, "ok:42"},
      {{{"Instance", "1"}}, "ok:42"},
      {{{"instance", "-0"}}, bad_instance},
      {{{"instance", " 1"}}, bad_instance},
      {{{"instance", "1 "}}, bad_instance},
      {{{"instance", ""}}, bad_instance},
      {{{"instance", "++1"}}, bad_instance},
      {{{"instance", "4294967296"}}, bad_instance},
      {{{"instance", "1\x01"}}, bad_instance},
      {{}, bad_instance},
      {{{"instance", "4294967295"}}, R"(err:{"code":"not_connected","detail":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(upload("x", c.headers), c.answer) << dump_compact(Json(c.headers));
  EXPECT_EQ(invoke("files_upload", Json{{"instance", 1}}, {{"instance", "1"}}),
            R"(err:{"code":"invalid_input","detail":"Rohdaten erwartet"})");
}

TEST_F(FilesCommands, UploadSendsNameTypeAndStrippedBody) {
  server.script({{"method", "POST"}, {"path", "/api/v1/files"}, {"status", 201}, {"body", R"({"id": 42})"}});
  struct Case {
    Headers headers;
    std::string sent_name;
    std::string sent_body;
  };
  const Case cases[] = {
      {{{"instance", "1"}, {"name", "%E2%82%AC%20plan.jpg"}}, "%E2%82%AC%20plan.jpg", kStripped},
      {{{"instance", "1"}, {"name", "a%2"}, {"strip-metadata", "1"}}, "a%252", kStripped},
      {{{"instance", "1"}, {"name", "%ff"}, {"strip-metadata", "false"}}, "%EF%BF%BD", kStripped},
      {{{"instance", "1"}, {"name", "a+b"}, {"strip-metadata", "00"}}, "a%2Bb", kStripped},
      {{{"instance", "1"}, {"name", "x\x80"}, {"strip-metadata", " 0"}}, "", kStripped},
      {{{"instance", "1"}, {"strip-metadata", "0"}}, "", kPhoto},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(upload(kPhoto, c.headers), "ok:42");
    json r = last_request();
    EXPECT_EQ(r["target"], "/team/api/v1/files");
    EXPECT_EQ(header(r, "x-filename"), c.sent_name);
    EXPECT_EQ(header(r, "Content-Type"), "application/octet-stream");
    EXPECT_EQ(header(r, "Authorization"), "Bearer tok");
    EXPECT_EQ(body(r), c.sent_body) << c.sent_name;
  }
  ASSERT_EQ(upload("", {{"instance", "1"}}), "ok:42");
  EXPECT_EQ(body(last_request()), "");
}

TEST_F(FilesCommands, UploadOfAnImageThatCannotBeStrippedIsRefusedUnlessAsked) {
  server.script({{"method", "POST"}, {"path", "/api/v1/files"}, {"status", 201}, {"body", R"({"id": 3})"}});
  const std::string cut = kPhoto.substr(0, 30);  // ends inside the Exif segment
  EXPECT_EQ(upload(cut, {{"instance", "1"}}).rfind(R"(err:{"code":"invalid_input","detail":"Bild)", 0), 0u);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(upload(cut, {{"instance", "1"}, {"strip-metadata", "0"}}), "ok:3");
  EXPECT_EQ(body(last_request()), cut);
  EXPECT_EQ(upload("plain text", {{"instance", "1"}}), "ok:3");
  EXPECT_EQ(body(last_request()), "plain text");
}

TEST_F(FilesCommands, UploadReplyFailures) {
  struct Case {
    int status;
    json body;
    std::string answer_start;
  };
  const Case cases[] = {
      {204, "", R"(err:{"code":"unreachable")"},
      {201, R"({"id":"42"})", R"(err:{"code":"unreachable")"},
      {403, json{{"code", "forbidden"}, {"message", "nein"}}, R"(err:{"code":"forbidden","detail":"nein"})"},
      {413, "", R"(err:{"code":"internal","detail":"HTTP 413 Content Too Large"})"},
  };
  for (const auto& c : cases) {
    server.clear_scripts();
    server.script({{"path", "/api/v1/files"}, {"status", c.status}, {"body", c.body}});
    auto answer = upload("x", {{"instance", "1"}});
    EXPECT_EQ(answer.rfind(c.answer_start, 0), 0u) << answer;
  }
}

TEST_F(FilesCommands, ListUsageDeleteAndAvatarRequests) {
  server.script({{"method", "GET"}, {"path", "/api/v1/files"},
                 {"body", R"([{"id":1,"uploader":2,"name":"a","content_type":"t","size":3,"sha256":"s","created_ms":4,"url":"u","usages":[{"channel":5,"type":"attachment","message":9}]}])"}});
  server.script({{"method", "GET"}, {"path", "/api/v1/files/usage"}, {"body", R"({"used_bytes": 1024})"}});
  server.script({{"method", "DELETE"}, {"path", "/api/v1/files/5"}, {"status", 204}});
  server.script({{"method", "PATCH"}, {"path", "/api/v1/users/@me"}, {"status", 204}});
  EXPECT_EQ(invoke("files_list", Json{{"instance", 1}}),
            R"(ok:[{"id":1,"uploader":2,"name":"a","content_type":"t","size":3,"sha256":"s","created_ms":4,"usages":[{"type":"attachment","channel":5,"message":9}]}])");
  EXPECT_EQ(invoke("files_usage", Json{{"instance", 1}}), R"(ok:{"used_bytes":1024,"max_storage":null})");
  EXPECT_EQ(invoke("files_delete", Json{{"instance", 1}, {"file", 5}}), "ok:null");
  EXPECT_EQ(invoke("files_set_avatar", Json{{"instance", 1}, {"file", 12}}), "ok:null");
  EXPECT_EQ(invoke("files_set_avatar", Json{{"instance", 1}, {"file", nullptr}}), "ok:null");
  EXPECT_EQ(invoke("files_set_avatar", Json{{"instance", 1}}), "ok:null");
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        "GET /team/api/v1/files", "GET /team/api/v1/files/usage", "DELETE /team/api/v1/files/5",
                        R"(PATCH /team/api/v1/users/@me {"avatar":12})", R"(PATCH /team/api/v1/users/@me {"avatar":null})",
                        R"(PATCH /team/api/v1/users/@me {"avatar":null})"}));
  for (const Json& bad : {Json(-1), Json("12"), Json(1.5)}) {
    EXPECT_EQ(invoke("files_set_avatar", Json{{"instance", 1}, {"file", bad}}).rfind("err:\"invalid args `file`", 0), 0u);
  }
  EXPECT_TRUE(sent().empty());
  for (const char* command : {"files_list", "files_usage"})
    EXPECT_EQ(invoke(command, Json{{"instance", 9}}), R"(err:{"code":"not_connected","detail":null})");
}

TEST_F(FilesCommands, ListAndUsageReplyFailures) {
  struct Case {
    const char* command;
    const char* path;
    int status;
    std::string body;
    std::string answer_start;
  };
  const Case cases[] = {
      {"files_usage", "/api/v1/files/usage", 204, "", R"(err:{"code":"protocol","detail":"unerwartete Antwort vom Server: leere Antwort"})"},
      {"files_usage", "/api/v1/files/usage", 200, R"({"max_storage": 5})", R"(err:{"code":"unreachable")"},
      {"files_list", "/api/v1/files", 204, "", R"(err:{"code":"protocol")"},
      {"files_list", "/api/v1/files", 200, R"([{"usages":null}])", R"(err:{"code":"unreachable")"},
      {"files_delete", "/api/v1/files/5", 404, R"({"code":"not_found","message":"weg"})", R"(err:{"code":"not_found","detail":"weg"})"},
  };
  for (const auto& c : cases) {
    server.clear_scripts();
    server.script({{"path", c.path}, {"status", c.status}, {"body", c.body}});
    auto answer = invoke(c.command, Json{{"instance", 1}, {"file", 5}});
    EXPECT_EQ(answer.rfind(c.answer_start, 0), 0u) << c.command << " " << answer;
  }
}

TEST_F(FilesCommands, GetAndSaveIntoTheDownloadFolder) {
  server.script({{"method", "GET"}, {"path", "/api/v1/files/7"}, {"body", "file bytes"}});
  server.script({{"method", "GET"}, {"path", "/api/v1/files/8"}, {"status", 204}});
  EXPECT_EQ(invoke("files_get", Json{{"instance", 1}, {"file", 7}}), "bytes:file bytes");
  EXPECT_EQ(invoke("files_get", Json{{"instance", 1}, {"file", 8}}), "bytes:");

  // XDG_DOWNLOAD_DIR names the folder, which does not exist yet.
  fs::create_directories(home / ".config");
  std::ofstream(home / ".config" / "user-dirs.dirs") << "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Heruntergeladen\"\n";
  const fs::path folder = home / "Heruntergeladen";
  EXPECT_EQ(invoke("files_save", Json{{"instance", 1}, {"file", 7}, {"name", "../x:y.txt"}}),
            "ok:" + dump_compact(Json((folder / "x_y.txt").string())));
  EXPECT_EQ(invoke("files_save", Json{{"instance", 1}, {"file", 7}, {"name", "x_y.txt"}}),
            "ok:" + dump_compact(Json((folder / "x_y (1).txt").string())));
  EXPECT_EQ(invoke("files_save", Json{{"instance", 1}, {"file", 8}, {"name", "empty"}}),
            "ok:" + dump_compact(Json((folder / "empty").string())));
  EXPECT_EQ(testing::read_file(folder / "x_y (1).txt"), "file bytes");
  EXPECT_EQ(fs::file_size(folder / "empty"), 0u);

  // Without the setting, ~/Downloads.
  fs::remove(home / ".config" / "user-dirs.dirs");
  EXPECT_EQ(invoke("files_save", Json{{"instance", 1}, {"file", 7}, {"name", "a.txt"}}),
            "ok:" + dump_compact(Json((home / "Downloads" / "a.txt").string())));
  EXPECT_EQ(invoke("files_save", Json{{"instance", 9}, {"file", 7}, {"name", "a.txt"}}),
            R"(err:{"code":"not_connected","detail":null})");
}

TEST_F(FilesCommands, SaveFailuresAreLoggedAndLeaveNoFile) {
  server.script({{"method", "GET"}, {"path", "/api/v1/files/7"}, {"body", "file bytes"}});
  std::ofstream(home / "Downloads") << "a file where the folder should be";
  testing::ConsoleCapture console;
  auto answer = invoke("files_save", Json{{"instance", 1}, {"file", 7}, {"name", "a.txt"}});
  EXPECT_EQ(answer.rfind(R"(err:{"code":"save_failed","detail":")", 0), 0u) << answer;
  EXPECT_TRUE(console.contains("Datei speichern: ")) << answer;
}

TEST_F(FilesCommands, RevealOnlyFilesDirectlyInTheDownloadFolder) {
  const fs::path folder = home / "Downloads";
  fs::create_directories(folder / "sub");
  std::ofstream(folder / "a.txt") << "x";
  std::ofstream(folder / "sub" / "b.txt") << "x";
  const std::string outside = R"(err:{"code":"invalid_input","detail":"nicht im Download-Ordner"})";
  struct Case {
    std::string path;
    std::string answer;
  };
  const Case cases[] = {
      {(folder / "a.txt").string(), "ok:null"},
      {folder.string() + "//./a.txt", "ok:null"},
      {(home / "downloads" / "a.txt").string(), outside},
      {(folder / "sub" / "b.txt").string(), outside},
      {(folder / ".." / "Downloads" / "a.txt").string(), outside},
      {"Downloads/a.txt", outside},
      {"/", outside},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke("files_reveal", Json{{"path", c.path}}), c.answer) << c.path;
  ASSERT_EQ(t.opener.calls.size(), 2u);
  EXPECT_EQ(t.opener.calls[0], (std::pair<std::string, fs::path>("reveal", folder / "a.txt")));
  EXPECT_EQ(invoke("files_reveal", Json{{"path", (folder / "gone.txt").string()}}).rfind(R"(err:{"code":"save_failed")", 0), 0u);
  t.opener.failure = "kein Dateimanager";
  EXPECT_EQ(invoke("files_reveal", Json{{"path", (folder / "a.txt").string()}}),
            R"(err:{"code":"save_failed","detail":"kein Dateimanager"})");
  EXPECT_EQ(invoke("files_reveal", Json{{"path", 5}}).rfind("err:\"invalid args `path`", 0), 0u);
}

}  // namespace
}  // namespace orvanta::client
