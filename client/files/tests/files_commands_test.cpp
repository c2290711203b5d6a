// The file store commands through the dispatcher against a scripted server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "client/files/files.hpp"
#include "client/messages/tests/command_fixture.hpp"
#include "sdk/wire/base64.hpp"

namespace orvanta::client {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;


// The return braces pick the range constructor of std::string, since the iterators are no chars;
// each byte keeps its value, zero bytes included.
std::string bytes_of(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// A JPEG with an Exif segment that names orientation 6 and carries a GPS
// tag, and the same picture as it must reach the server.
const std::string kExif = std::string("Exif\0\0II\x2A\0\x08\0\0\0\x02\0", 16) +
                          std::string("\x12\x01\x03\0\x01\0\0\0\x06\0\0\0", 12) +
                          std::string("\x25\x88\x04\0\x01\0\0\0\x26\0\0\0", 12) + std::string(4, '\0');
// The tail that both pictures share, 14 bytes. The length is passed with each of these literals
// because the text holds zero bytes, at which the constructor taking a plain C string would stop.
const std::string kBody = std::string("\xFF\xDB\x00\x04\x01\x02\xFF\xDA\x00\x02\x11\x22\xFF\xD9", 14);
// The segment length counts its own two bytes: 44 bytes of kExif give 46. It is written as a zero
// high byte and one low byte, which holds as long as kExif stays below 254 bytes. The whole photo
// is 64 bytes.
const std::string kPhoto = std::string("\xFF\xD8\xFF\xE1", 4) + std::string(1, '\0') +
                           std::string(1, static_cast<char>(kExif.size() + 2)) + kExif + kBody;
// 38 bytes of header and segment plus the shared tail, 52 in all; the segment length falls to
// 0x22, 32 bytes and the two of the length itself. The literal is split before "Exif" because "E"
// is a hex digit and would otherwise be read as part of the escape before it.
const std::string kStripped = std::string("\xFF\xD8\xFF\xE1\x00\x22" "Exif\0\0II\x2A\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x06\0\0\0\0\0\0\0", 38) + kBody;

// Runs each command as the front end would, through a dispatcher, against the scripted server, and
// reads back both the answer and the requests that arrived. The home folder is a temporary one, so
// that saving and revealing touch no real download folder.
class FilesCommands : public testing::CommandFixture {
 protected:
  FilesCommands() {
    register_files_commands(*table);
    connect(server.http_url());
    // The folder is made here because tests write files straight into it. Both variables are set:
    // an XDG_CONFIG_HOME inherited from the session could otherwise lead to the user's own
    // user-dirs.dirs. They hold for the whole process and stay set after the test; the next test
    // of this fixture overwrites them.
    home = t.tmp.path() / "home";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  }

  // Blocks until the command has answered and gives the answer as text: "ok:" or "err:" with
  // compact JSON, or "bytes:" with the raw body. A command the table does not know gives "not
  // found" at once, since waiting for its answer would have no end to rely on. The dispatcher
  // lives until the answer is there.
  std::string invoke(const std::string& name, Payload payload, Headers headers = {}) {
    auto r = std::make_shared<testing::AnswerRecorder>();
    Dispatcher d(*t.app, table, runtime);
    if (!d.invoke(Call{name, std::move(payload), std::move(headers), r})) return "not found";
    return r->wait();
  }
  // The file travels as the raw payload, so everything else the command needs, the instance too,
  // has to come in the call headers.
  std::string upload(const std::string& body, Headers headers) {
    return invoke("files_upload", Bytes(body.begin(), body.end()), std::move(headers));
  }
  // Takes the recorded requests and clears them, so that the next call sees just what was sent
  // after this one; earlier requests of the same batch are dropped. Null when nothing was sent.
  json last_request() {
    auto all = server.requests();
    server.clear_requests();
    return all.empty() ? json() : all.back();
  }
  // The name must match exactly, case included. "<absent>" keeps a header that was not sent apart
  // from one sent with an empty value, a difference the upload name cases depend on.
  static std::string header(const json& request, const std::string& name) {
    for (const auto& h : request["headers"])
      if (h[0].get<std::string>() == name) return h[1].get<std::string>();
    return "<absent>";
  }
  // The recorded body is base64 because it may hold bytes that JSON text cannot carry.
  static std::string body(const json& request) {
    auto bytes = wire::base64_decode(request["body_base64"].get<std::string>());
    return bytes ? bytes_of(*bytes) : "<bad base64>";
  }

  // What the client knows of the server: the recorded sizes of files (id,
  // size) and the published size limit per file.
  void know(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& sizes,
            std::uint64_t max_file_size = 26214400) {
    // The state is built whole and then replaces the one the connection had, so a second call does
    // not add to the first. The default limit is 25 * 1024 * 1024 bytes, far above the uploads
    // made here.
    CommunityState state;
    for (const auto& [id, size] : sizes) {
      FileMeta meta;
      meta.id = FileId(id);
      meta.size = size;
      state.community.files.emplace(meta.id, meta);
    }
    state.community.settings.upload.max_file_size = max_file_size;
    auto& reg = instances_of(*t.app);
    // The registry lock is taken before the community's own lock and both are held until the state
    // is in place, since the program's threads may read it. ASSERT_NE leaves just this function on
    // failure; the calling test runs on.
    std::lock_guard lock(reg.entries_mu);
    Instance* entry = reg.find(kInstance);
    ASSERT_NE(entry, nullptr);
    std::lock_guard slot_lock(entry->community->mu);
    entry->community->state = std::move(state);
  }

  // The payload stays empty and the content comes from the stream. The stream is used up by the
  // call, so each upload needs a new one.
  std::string upload_stream(std::shared_ptr<ByteSource> stream, Headers headers) {
    auto r = std::make_shared<testing::AnswerRecorder>();
    Dispatcher d(*t.app, table, runtime);
    d.invoke(Call{"files_upload", Bytes(), std::move(headers), r, std::move(stream)});
    return r->wait();
  }

  // Every entry of the folder, hidden ones included.
  static std::vector<std::string> entries(const fs::path& folder) {
    // With the error code a missing folder gives an empty list instead of an exception, so "no
    // entries" also holds where the folder was never made. Sorted because the order of a directory
    // listing is unspecified.
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path home;
};

// The bytes the fake server streams: byte i is i % 251.
std::string pattern(std::size_t n) {
  // The period of 251 is no divisor of the usual block sizes, so a lost or repeated block shows:
  // byte 256 is 5, not 0 again.
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

// A stream of the given bytes, handed out a few at a time; `short_by`
// bytes fewer than it announces.
class TextStream final : public ByteSource {
 public:
  // size_ is taken from bytes_ after the move and before the shortening, which needs bytes_ to be
  // declared first. It therefore announces the full length while fewer bytes follow: 64 bytes with
  // short_by 1 announce 64 and deliver 63. short_by must not exceed the length, or the subtraction
  // wraps around.
  explicit TextStream(std::string bytes, std::size_t short_by = 0)
      : bytes_(std::move(bytes)), size_(bytes_.size()) {
    bytes_.resize(bytes_.size() - short_by);
  }
  std::uint64_t size() const override { return size_; }
  // At most 7 bytes a call, however large the buffer, so a reader that takes one short read for
  // the end or for a full block fails the tests. Gives 0 once the bytes are used up.
  std::size_t read(char* buffer, std::size_t capacity) override {
    const std::size_t n = std::min({capacity, bytes_.size() - at_, std::size_t{7}});
    std::memcpy(buffer, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }
  // The bytes can be had once: an upload from this stream has to look for an image and send the
  // content in a single pass.
  bool rewind() override { return false; }

 private:
  std::string bytes_;
  std::size_t size_;
  std::size_t at_ = 0;
};

TEST_F(FilesCommands, UploadReadsItsHeadersInOrder) {
  server.script({{"method", "POST"}, {"path", "/api/v1/files"}, {"status", 201}, {"body", R"({"id": 42, "name": "x"})"}});
  struct Case {
    Headers headers;
    std::string answer;
  };
  const std::string bad_instance = R"(err:{"code":"invalid_input","detail":"instance"})";
  // Spaces are not trimmed, and a control byte in the value makes the header count as absent, with
  // the same answer as no header. 4294967295 is the largest value that parses, so it gets as far
  // as the lookup and fails there with "not_connected"; one more is refused as input.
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
  // A JSON payload is refused even though the header names a valid instance.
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
  // The name is percent-decoded and encoded anew for the server. An incomplete escape stays as
  // text, so "a%2" goes out as "a%252"; invalid UTF-8 becomes U+FFFD; "+" is no space. A raw byte
  // 0x80 makes the header count as absent, and the name is then sent empty. Of the strip-metadata
  // values, exactly "0" turns the stripping off: "00", " 0" and "false" leave it on.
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
    // The script names the path without the "/team" prefix of the server's address; the recorded
    // target includes it.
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
  // The segment reaches from byte 2 to byte 50 of the photo, so its stated length runs past the 30
  // bytes kept.
  const std::string cut = kPhoto.substr(0, 30);  // ends inside the Exif segment
  EXPECT_EQ(upload(cut, {{"instance", "1"}}).rfind(R"(err:{"code":"invalid_input","detail":"Bild)", 0), 0u);
  EXPECT_TRUE(server.requests().empty());
  // Without stripping the content is not examined, and the damaged picture goes out byte for byte.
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
  // A success without a usable numeric id, be it no body or an id given as text, counts as
  // "unreachable". An error with a JSON body passes on the server's code and message; one without
  // it becomes "internal" with the status line.
  const Case cases[] = {
      {204, "", R"(err:{"code":"unreachable")"},
      {201, R"({"id":"42"})", R"(err:{"code":"unreachable")"},
      {403, json{{"code", "forbidden"}, {"message", "nein"}}, R"(err:{"code":"forbidden","detail":"nein"})"},
      {413, "", R"(err:{"code":"internal","detail":"HTTP 413 Content Too Large"})"},
  };
  for (const auto& c : cases) {
    // Without this the script of the previous case could still answer.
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
  // The answer is compared as text, so the order of the fields counts. The server's "url" is left
  // out, and "type" leads each usage whatever its place in the reply.
  EXPECT_EQ(invoke("files_list", Json{{"instance", 1}}),
            R"(ok:[{"id":1,"uploader":2,"name":"a","content_type":"t","size":3,"sha256":"s","created_ms":4,"usages":[{"type":"attachment","channel":5,"message":9}]}])");
  // A reply without max_storage is no failure: the field is answered as null.
  EXPECT_EQ(invoke("files_usage", Json{{"instance", 1}}), R"(ok:{"used_bytes":1024,"max_storage":null})");
  EXPECT_EQ(invoke("files_delete", Json{{"instance", 1}, {"file", 5}}), "ok:null");
  EXPECT_EQ(invoke("files_set_avatar", Json{{"instance", 1}, {"file", 12}}), "ok:null");
  EXPECT_EQ(invoke("files_set_avatar", Json{{"instance", 1}, {"file", nullptr}}), "ok:null");
  // Leaving "file" out does the same as null: both send an explicit null, which the request list
  // below shows.
  EXPECT_EQ(invoke("files_set_avatar", Json{{"instance", 1}}), "ok:null");
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        "GET /team/api/v1/files", "GET /team/api/v1/files/usage", "DELETE /team/api/v1/files/5",
                        R"(PATCH /team/api/v1/users/@me {"avatar":12})", R"(PATCH /team/api/v1/users/@me {"avatar":null})",
                        R"(PATCH /team/api/v1/users/@me {"avatar":null})"}));
  // Negative, textual and fractional ids fail while the arguments are read, before a request is
  // made. The check for no requests after the loop counts on the earlier sent() having taken the
  // previous ones.
  for (const Json& bad : {Json(-1), Json("12"), Json(1.5)}) {
    EXPECT_EQ(invoke("files_set_avatar", Json{{"instance", 1}, {"file", bad}}).rfind("err:\"invalid args `file`", 0), 0u);
  }
  EXPECT_TRUE(sent().empty());
  for (const char* command : {"files_list", "files_usage"})
    EXPECT_EQ(invoke(command, Json{{"instance", 9}}), R"(err:{"code":"not_connected","detail":null})");
}

// The files page is tested with these answers (ui/tests/captured/
// files_list.json and files_usage.json): a server sound and an attachment in
// a channel the user cannot see, on a store with a limit.
TEST_F(FilesCommands, ListAndUsageAnswersAreTheOnesPageTestsRead) {
  server.script({{"method", "GET"}, {"path", "/api/v1/files"},
                 {"body", R"([{"id":31,"uploader":1,"name":"ping.ogg","content_type":"audio/ogg","size":2000,"sha256":"9f2c",)"
                          R"("created_ms":1,"usages":[{"type":"server_sound","event":"mention"}]},)"
                          R"({"id":32,"uploader":66,"name":"plan.pdf","content_type":"application/pdf","size":1500000,)"
                          R"("sha256":"41d0","created_ms":2,"usages":[{"type":"attachment","channel":999,"message":5}]}])"}});
  server.script({{"method", "GET"}, {"path", "/api/v1/files/usage"},
                 {"body", R"({"used_bytes":1502000,"max_storage":2000000})"}});
  // The comparison is exact, so a changed field or field order fails here; the captured file then
  // has to change together with the page that reads it.
  EXPECT_EQ(invoke("files_list", Json{{"instance", 1}}), testing::captured_answer("files_list.json"))
      << "ui/tests/captured/files_list.json no longer holds what files_list answers";
  EXPECT_EQ(invoke("files_usage", Json{{"instance", 1}}), testing::captured_answer("files_usage.json"))
      << "ui/tests/captured/files_usage.json no longer holds what files_usage answers";
}

TEST_F(FilesCommands, ListAndUsageReplyFailures) {
  struct Case {
    const char* command;
    const char* path;
    int status;
    std::string body;
    std::string answer_start;
  };
  // Listing and usage need a body, so a 204 is a "protocol" error for them, while JSON that lacks
  // a required field or has null for a list is "unreachable". A deletion passes on the server's
  // code and message.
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
    // One argument object serves the three commands; files_list and files_usage take no notice of
    // the surplus "file".
    auto answer = invoke(c.command, Json{{"instance", 1}, {"file", 5}});
    EXPECT_EQ(answer.rfind(c.answer_start, 0), 0u) << c.command << " " << answer;
  }
}

TEST_F(FilesCommands, GetAndSaveIntoTheDownloadFolder) {
  server.script({{"method", "GET"}, {"path", "/api/v1/files/7"}, {"body", "file bytes"}});
  server.script({{"method", "GET"}, {"path", "/api/v1/files/8"}, {"status", 204}});
  EXPECT_EQ(invoke("files_get", Json{{"instance", 1}, {"file", 7}}), "bytes:file bytes");
  // A 204 is an empty file here, not an error, and is saved as one further down.
  EXPECT_EQ(invoke("files_get", Json{{"instance", 1}, {"file", 8}}), "bytes:");

  // XDG_DOWNLOAD_DIR names the folder, which does not exist yet.
  fs::create_directories(home / ".config");
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // command reads it. The comment line has to be skipped and $HOME expanded.
  std::ofstream(home / ".config" / "user-dirs.dirs") << "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Heruntergeladen\"\n";
  const fs::path folder = home / "Heruntergeladen";
  // Just the last component "x:y.txt" survives, and ":" becomes "_". The next save asks for that
  // very name, finds it taken and gets " (1)" before the extension.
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
  // The setting is looked up again for each save: removing the file takes effect without a
  // restart.
  EXPECT_EQ(invoke("files_save", Json{{"instance", 1}, {"file", 7}, {"name", "a.txt"}}),
            "ok:" + dump_compact(Json((home / "Downloads" / "a.txt").string())));
  EXPECT_EQ(invoke("files_save", Json{{"instance", 9}, {"file", 7}, {"name", "a.txt"}}),
            R"(err:{"code":"not_connected","detail":null})");
}

TEST_F(FilesCommands, SaveFailuresAreLoggedAndLeaveNoFile) {
  server.script({{"method", "GET"}, {"path", "/api/v1/files/7"}, {"body", "file bytes"}});
  // A plain file under the folder's name makes creating the folder fail, even for a user with full
  // rights. The detail is the system's own text, so the test compares just the start of the
  // answer.
  std::ofstream(home / "Downloads") << "a file where the folder should be";
  testing::ConsoleCapture console;
  auto answer = invoke("files_save", Json{{"instance", 1}, {"file", 7}, {"name", "a.txt"}});
  EXPECT_EQ(answer.rfind(R"(err:{"code":"save_failed","detail":")", 0), 0u) << answer;
  EXPECT_TRUE(console.contains("Datei speichern: ")) << answer;
}

TEST_F(FilesCommands, SaveChecksTheBodyAgainstTheRecordedSize) {
  know({{5, 1000}});
  const fs::path folder = home / "Downloads";
  struct Case {
    std::string what;
    json stream;
    bool ok;
    std::string code;  // of the failure
  };
  // With "declare" the length is known from the response head, without it the body has to be
  // counted as it arrives. The silent case sends 10 of 1001 bytes and then stalls, so a prompt
  // answer can come from the declared length alone. A body that ends short, 999 of 1000, is a
  // "protocol" error either way.
  const Case cases[] = {
      {"declared, exact", {{"bytes", 1000}, {"declare", 1000}}, true, ""},
      {"chunked, exact", {{"bytes", 1000}}, true, ""},
      {"declared above, then silent", {{"bytes", 1001}, {"declare", 1001}, {"stall_after", 10}}, false,
       "longer_than_file"},
      {"chunked, running past", {{"bytes", 5000}}, false, "longer_than_file"},
      {"declared below", {{"bytes", 999}, {"declare", 999}}, false, "protocol"},
      {"chunked, short", {{"bytes", 999}}, false, "protocol"},
  };
  for (const auto& c : cases) {
    server.clear_scripts();
    server.script({{"method", "GET"}, {"path", "/api/v1/files/5"}, {"stream", c.stream}});
    const std::string answer = invoke("files_save", Json{{"instance", 1}, {"file", 5}, {"name", "a.bin"}});
    if (c.ok) {
      EXPECT_EQ(answer, "ok:" + dump_compact(Json((folder / "a.bin").string()))) << c.what;
      EXPECT_EQ(testing::read_file(folder / "a.bin"), pattern(1000)) << c.what;
      // Removed so that the check for an empty folder below fits the successful cases too, and the
      // next case finds the name free.
      fs::remove(folder / "a.bin");
    } else {
      EXPECT_EQ(answer.rfind("err:{\"code\":\"" + c.code + "\"", 0), 0u) << c.what << ": " << answer;
    }
    // Neither the file nor its hidden partial file is left behind.
    EXPECT_EQ(entries(folder), std::vector<std::string>{}) << c.what;

    // Fetching the same file without saving it must come to the same verdict, from the same
    // script.
    const std::string got = invoke("files_get", Json{{"instance", 1}, {"file", 5}});
    EXPECT_EQ(got.rfind(c.ok ? "bytes:" : "err:{\"code\":\"" + c.code + "\"", 0), 0u) << c.what << ": "
                                                                                  << got.substr(0, 80);
  }
}

TEST_F(FilesCommands, UploadAboveTheServersLimitIsRefusedBeforeAnyRequest) {
  server.script({{"method", "POST"}, {"path", "/api/v1/files"}, {"status", 201}, {"body", R"({"id": 3})"}});
  const std::string refused = R"(err:{"code":"invalid_input","detail":"Größere Dateien lehnt der Server ab."})";
  // The limit counts what would be sent: the photo without its metadata.
  know({}, kStripped.size());
  struct Case {
    std::string body;
    Headers headers;
    std::string answer;
  };
  const Case cases[] = {
      {std::string(kStripped.size(), 'x'), {{"instance", "1"}}, "ok:3"},
      {std::string(kStripped.size() + 1, 'x'), {{"instance", "1"}}, refused},
      {kPhoto, {{"instance", "1"}}, "ok:3"},
      {kPhoto, {{"instance", "1"}, {"strip-metadata", "0"}}, refused},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    EXPECT_EQ(upload(c.body, c.headers), c.answer) << c.body.size();
    // The same content as a stream must get the same answer, though it arrives in small pieces.
    EXPECT_EQ(upload_stream(std::make_shared<TextStream>(c.body), c.headers), c.answer) << c.body.size();
    if (c.answer == refused) {
      EXPECT_TRUE(server.requests().empty());
    }
  }
}

TEST_F(FilesCommands, UploadFromAStream) {
  server.script({{"method", "POST"}, {"path", "/api/v1/files"}, {"status", 201}, {"body", R"({"id": 4})"}});
  struct Case {
    std::string bytes;
    Headers headers;
    std::string sent;
  };
  // "x" and the empty stream end before an image signature could be complete; they must go out as
  // they are instead of waiting for more.
  const Case cases[] = {
      {kPhoto, {{"instance", "1"}, {"name", "p.jpg"}}, kStripped},
      {kPhoto, {{"instance", "1"}, {"strip-metadata", "0"}}, kPhoto},
      {"plain text", {{"instance", "1"}}, "plain text"},
      {"x", {{"instance", "1"}}, "x"},
      {"", {{"instance", "1"}}, ""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(upload_stream(std::make_shared<TextStream>(c.bytes), c.headers), "ok:4") << c.bytes.size();
    EXPECT_EQ(body(last_request()), c.sent) << c.bytes.size();
  }
  const std::string cut = kPhoto.substr(0, 30);
  EXPECT_EQ(upload_stream(std::make_shared<TextStream>(cut), {{"instance", "1"}}).rfind(
                R"(err:{"code":"invalid_input","detail":"Bild)", 0),
            0u);
  // A stream that ends before its announced size never makes a file.
  for (const std::string& bytes : {kPhoto, std::string(100000, 'y')}) {
    server.clear_requests();
    const std::string answer = upload_stream(std::make_shared<TextStream>(bytes, 1), {{"instance", "1"}});
    EXPECT_EQ(answer.rfind("err:", 0), 0u) << answer;
  }
  EXPECT_EQ(upload_stream(std::make_shared<TextStream>("x"), {{"instance", "x"}}),
            R"(err:{"code":"invalid_input","detail":"instance"})");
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
  // Doubled separators and "." do not count, but ".." is not resolved: it stays a component of its
  // own and makes the path too long to match, even where it leads back to the folder. The case of
  // the folder's name counts.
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
  // Two calls for the two accepted paths: the refused ones did not reach the opener.
  ASSERT_EQ(t.opener.calls.size(), 2u);
  EXPECT_EQ(t.opener.calls[0], (std::pair<std::string, fs::path>("reveal", folder / "a.txt")));
  // A path that passes the folder check but leads to no file fails as "save_failed", not as
  // invalid input.
  EXPECT_EQ(invoke("files_reveal", Json{{"path", (folder / "gone.txt").string()}}).rfind(R"(err:{"code":"save_failed")", 0), 0u);
  // Set after the successful cases, because from here on the opener reports this failure; its text
  // becomes the detail of the answer.
  t.opener.failure = "kein Dateimanager";
  EXPECT_EQ(invoke("files_reveal", Json{{"path", (folder / "a.txt").string()}}),
            R"(err:{"code":"save_failed","detail":"kein Dateimanager"})");
  EXPECT_EQ(invoke("files_reveal", Json{{"path", 5}}).rfind("err:\"invalid args `path`", 0), 0u);
}

}  // namespace
}  // namespace orvanta::client
