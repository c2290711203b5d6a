// The fake server: API listener (plain, optionally TLS) and control listener,
// all on 127.0.0.1 and one thread.
#pragma once

#include "testkit/testserver/src/router.hpp"
#include "testkit/testserver/src/state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::testserver {

namespace asio = boost::asio;

struct Options {
  std::string base_path;   // normalised: "" or "/x" without trailing slash
  uint16_t port = 0;       // API port, 0 = random
  bool tls = false;        // also open a TLS API listener with a fresh test CA
  std::vector<std::string> tls_hosts{"localhost"};
  std::string state_file;  // when set: the data is written there after every request that may change it
};

class Server {
 public:
  Server(asio::io_context& io, Options options, State state);

  // Opens the listeners and starts accepting; returns the start-up line
  // (ports, base path, CA certificate). Throws on bind failures.
  Json start();

  State& state() { return state_; }
  Router& router() { return router_; }

 private:
  asio::awaitable<void> accept_plain(asio::ip::tcp::acceptor acceptor);
  asio::awaitable<void> accept_tls(asio::ip::tcp::acceptor acceptor);
  asio::awaitable<void> accept_control(asio::ip::tcp::acceptor acceptor);
  asio::awaitable<void> plain_session(asio::ip::tcp::socket socket);
  asio::awaitable<void> tls_session(asio::ip::tcp::socket socket);
  asio::awaitable<void> control_session(asio::ip::tcp::socket socket);
  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, boost::beast::flat_buffer& buffer, uint64_t connection, bool tls);

  // The newest script for this method and path below the base path.
  const Script* find_script(std::string_view method, const std::string& below) const;
  Reply answer(const HttpRequest& msg);
  Reply control(const HttpRequest& msg);
  void keep_state(const std::string& method);

  asio::io_context& io_;
  Options options_;
  State state_;
  Router router_;
  std::optional<asio::ssl::context> tls_context_;
  std::string ca_pem_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace orvanta::testserver
