/*
 * Runs the test server as a child process and drives it over a local HTTP control port. The
 * constructor turns the options into arguments and spawns the child, which reports its ports and
 * certificate as one JSON line on standard output; the URLs and control requests depend on those
 * values. A restart stops the child and starts it again with the saved arguments on the same main
 * port.
 */
#include "testkit/testserver/harness/test_server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace orvanta::testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Json = nlohmann::json;

namespace {

// Reads byte by byte up to the line break and throws when the child ends or the time runs out
// first.
std::string read_first_line(int fd, int timeout_ms) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The remaining time is worked out anew in each round, so interruptions or a slowly arriving
    // line do not extend the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("testserver did not report its port");
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) throw std::runtime_error("testserver exited before reporting its port");
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

TestServer::TestServer(TestServerOptions options) : base_path_(options.base_path) {
  // The child leaves when its input closes, so it also ends if the test process dies without
  // running the destructor.
  std::vector<std::string> args{ORVANTA_TESTSERVER_PATH, "--exit-on-stdin-eof"};
  if (!options.base_path.empty()) args.insert(args.end(), {"--base-path", options.base_path});
  if (options.tls) args.push_back("--tls");
  for (const auto& h : options.tls_hosts) args.insert(args.end(), {"--tls-host", h});
  if (options.seed) {
    char name[] = "/tmp/orvanta-seed-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0) throw std::runtime_error("cannot create seed file");
    std::string text = options.seed->dump();
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      ::close(fd);
      throw std::runtime_error("cannot write seed file");
    }
    ::close(fd);
    // The name is kept because a restart passes the file again; it is deleted only by the
    // destructor.
    seed_file_ = name;
    args.insert(args.end(), {"--seed", seed_file_});
  }
  if (!options.state_file.empty()) args.insert(args.end(), {"--state", options.state_file});
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  // Saved without a port, which restart adds once it is known.
  args_ = args;
  spawn(std::move(args));
}

void TestServer::spawn(std::vector<std::string> args) {
  int in_pipe[2], out_pipe[2];
  // Without closing on exec, a program started later would inherit the write end of this server's
  // input, and closing it here would no longer end that input.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  stdin_fd_ = in_pipe[1];
  // posix_spawn returns its error number directly. Here the reading end still has to be closed by
  // hand before the exception leaves.
  if (rc != 0) {
    ::close(out_pipe[0]);
    throw std::runtime_error("cannot start " + args[0]);
  }
  std::string line;
  try {
    line = read_first_line(out_pipe[0], 15000);
  } catch (...) {
    ::close(out_pipe[0]);
    throw;
  }
  ::close(out_pipe[0]);
  Json info = Json::parse(line);
  port_ = info.at("port").get<uint16_t>();
  control_port_ = info.at("control_port").get<uint16_t>();
  // Null without TLS. The port then stays unset and https_url throws.
  if (!info.at("tls_port").is_null()) tls_port_ = info.at("tls_port").get<uint16_t>();
  if (!info.at("ca_pem").is_null()) ca_pem_ = info.at("ca_pem").get<std::string>();
}

TestServer::~TestServer() {
  stop();
  if (!seed_file_.empty()) ::unlink(seed_file_.c_str());
}

// Can be called repeatedly, as by a test and then the destructor: the -1 values make a second call
// do nothing. It returns only after the child has been collected.
void TestServer::stop() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

void TestServer::restart() {
  stop();
  // The old process is gone by now, so its port can be taken again and existing URLs stay valid.
  // The control port is not fixed this way; spawn reads it anew.
  std::vector<std::string> args = args_;
  args.insert(args.end(), {"--port", std::to_string(port_)});
  spawn(std::move(args));
}

std::string TestServer::http_url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + base_path_;
}

std::string TestServer::https_url(const std::string& host) const {
  if (!tls_port_) throw std::logic_error("server started without TLS");
  return "https://" + host + ":" + std::to_string(*tls_port_) + base_path_;
}

// Opens a new connection for each call and blocks until the answer is complete. A status of 400 or
// above throws with the server's text, and an empty body gives a null value.
Json TestServer::control(const std::string& method, const std::string& target, const std::optional<Json>& body) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), control_port_});
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, "127.0.0.1");
  if (body) {
    req.body() = body->dump();
    req.set(http::field::content_type, "application/json");
  }
  // Sets the length header from the body, so it has to come after the body is filled in.
  req.prepare_payload();
  req.keep_alive(false);
  http::write(socket, req);
  beast::flat_buffer buffer;
  // The request log carries the bodies of uploads (base64): larger than
  // Beast's default limit of 8 MiB once a test sends a large file.
  http::response_parser<http::string_body> parser;
  parser.body_limit(1024u * 1024 * 1024);
  http::read(socket, buffer, parser);
  http::response<http::string_body> res = parser.release();
  if (res.result_int() >= 400) throw std::runtime_error("control " + method + " " + target + ": " + res.body());
  if (res.body().empty()) return Json();
  return Json::parse(res.body());
}

Json TestServer::requests(uint64_t since) {
  return control("GET", "/requests?since=" + std::to_string(since));
}

uint64_t TestServer::script(const Json& route) { return control("POST", "/routes", route).at("id").get<uint64_t>(); }

bool TestServer::wait_until(const std::function<bool(const Json&)>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The condition is tested before the time, so it runs at least once even with a limit of zero.
    // Each round asks the server again, and a slow answer can stretch the wait beyond the limit.
    if (done(state())) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace orvanta::testkit
