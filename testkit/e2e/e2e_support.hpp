// Shared pieces of the end-to-end suites: a private folder per test, the
// text-client seed, logins through orvanta-headless, direct API requests to
// the test server (as another client would send them), and helpers over the
// server's request records.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "testkit/command_output.hpp"
#include "testkit/headless/harness/headless_process.hpp"
#include "testkit/sanitized_build.hpp"
#include "testkit/testserver/harness/test_server.hpp"

namespace orvanta::e2e {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using testkit::HeadlessEvent;
using testkit::HeadlessProcess;
using testkit::TestServer;

using testkit::read_file;

// The seed of a small text server: alice (1) and bob (2), channel 10.
inline Json text_client_seed() {
  return Json::parse(read_file(fs::path(ORVANTA_SOURCE_DIR) / "testkit/seeds/text-client.json"));
}

// A folder of its own for one test; gone afterwards.
class TestHome {
 public:
  TestHome() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::temp_directory_path() /
            ("orvanta-e2e-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TestHome() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A separate home for one more program in the same test.
  fs::path sub(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline Json connect_args(const std::string& server_url, const std::string& user, bool remember = false,
                         const std::string& password = "pw") {
  return Json{{"serverUrl", server_url}, {"username", user}, {"password", password},
              {"register", false},      {"remember", remember}};
}

// The value of the first header of that name (case-insensitive), or none.
inline std::optional<std::string> header(const Json& record, const std::string& name) {
  for (const auto& h : record["headers"]) {
    std::string n = h[0].get<std::string>();
    if (n.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < n.size(); ++i) same = same && std::tolower(n[i]) == std::tolower(name[i]);
    if (same) return h[1].get<std::string>();
  }
  return std::nullopt;
}

// Records whose path (without query) equals `path`, in order.
inline std::vector<Json> requests_to(TestServer& server, const std::string& path, uint64_t since = 0) {
  std::vector<Json> out;
  for (auto& r : server.requests(since))
    if (r["path"] == path) out.push_back(r);
  return out;
}

// A line of /proc/PID/status ("VmRSS:", "VmHWM:") in MB. A bound on it is
// asserted only outside the sanitized build (testkit::kSanitizedBuild).
inline double status_mb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::stod(line.substr(key.size())) / 1024.0;
  return 0;
}

// Makes the process's high-water mark what is resident now; gives that, in
// MB. The peak since then: status_mb(pid, "VmHWM:").
inline double reset_peak_mb(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
  return status_mb(pid, "VmRSS:");
}

// The highest recorded sequence number so far (for requests(since)).
inline uint64_t last_seq(TestServer& server) {
  uint64_t seq = 0;
  for (auto& r : server.requests()) seq = std::max(seq, r["seq"].get<uint64_t>());
  return seq;
}

// The bearer token of the identify frames the gateway got from `connection`s
// of one program, the latest first found.
inline std::vector<std::string> identify_tokens(TestServer& server) {
  std::vector<std::string> out;
  for (auto& f : server.control("GET", "/gateway/frames")) {
    Json j = Json::parse(f["text"].get<std::string>(), nullptr, false);
    if (j.is_object() && j.value("op", "") == "identify") out.push_back(j["d"]["token"].get<std::string>());
  }
  return out;
}

struct ApiReply {
  unsigned status = 0;
  std::string body;
};

// One request to the test server's API as another client would send it.
inline ApiReply api_request(TestServer& server, const std::string& method, const std::string& path,
                            const std::string& token, const std::optional<Json>& body = std::nullopt) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
  http::request<http::string_body> req(http::string_to_verb(method), server.base_path() + "/api/v1" + path, 11);
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::authorization, "Bearer " + token);
  if (body) {
    req.body() = body->dump();
    req.set(http::field::content_type, "application/json");
  }
  req.prepare_payload();
  req.keep_alive(false);
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  return {res.result_int(), res.body()};
}

// Waits until the gateway has `n` live sessions past ready.
inline bool wait_sessions(TestServer& server, std::size_t n, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (server.control("GET", "/gateway")["sessions"].get<std::size_t>() == n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Waits until the program's session on `instance` has finished its
// conversation start-up (device check or registration): reading a page of
// history waits for the conversation state, which the start-up holds. Until
// then the server sees the start-up's requests, and gateway events wait
// behind it.
inline bool conversation_startup_done(HeadlessProcess& p, uint64_t instance = 1, uint64_t channel = 10) {
  return p.call("fetch_messages", {{"instance", instance}, {"channel", channel}}).contains("ok");
}

// Names of the events in order, for failure messages.
inline std::string event_names(const std::vector<HeadlessEvent>& events) {
  std::string out;
  for (const auto& e : events) out += e.name + " " + e.payload.dump().substr(0, 160) + "\n";
  return out;
}

inline Json ok_null() { return Json{{"ok", nullptr}}; }

}  // namespace orvanta::e2e
