// Plain HTTP calls and a gateway session against the fake server, written
// with Beast directly so the tests share no code with the client.
#pragma once

#include "testkit/testserver/harness/test_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace orvanta::testkit::raw {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Json = nlohmann::json;

struct Answer {
  unsigned status;
  std::string body;
};

// Blocking throughout, over a fresh connection that closes on return, so io is never run. Any HTTP
// status comes back in the Answer; a connection that fails or ends early throws.
inline Answer call(uint16_t port, http::verb method, const std::string& target, const std::string& body = {},
                   const std::string& token = {}) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req(method, target, 11);
  req.set(http::field::host, "127.0.0.1");
  // An empty token leaves the header out, which is how tests send an unauthenticated request.
  if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
  if (!body.empty()) {
    req.body() = body;
    req.set(http::field::content_type, "application/json");
  }
  // Derives Content-Length from the body, so it has to follow the body's assignment.
  req.prepare_payload();
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  return {res.result_int(), res.body()};
}

// A gateway session past ready, or an exception.
struct Gateway {
  using Ws = websocket::stream<asio::ip::tcp::socket>;
  // Declared before ws, which is built from it and must be destroyed first.
  asio::io_context io;
  Ws ws{io};
  Json ready;  // the "d" of ready

  Gateway(uint16_t port, const std::string& token) {
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws.handshake("127.0.0.1", "/gateway");
    // A wrong op only marks the test as failed and goes on; a refused handshake has already thrown
    // by here.
    EXPECT_EQ(read()["op"], "hello");
    ws.write(asio::buffer(Json{{"op", "identify"}, {"d", {{"protocol_version", 1}, {"token", token}, {"intents", 511}}}}.dump()));
    Json frame = read();
    EXPECT_EQ(frame["op"], "ready");
    ready = frame["d"];
  }
  // Takes exactly one message, so the local buffer loses nothing. Throws once the session is
  // closed.
  Json read() {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return Json::parse(beast::buffers_to_string(buffer.data()));
  }
  // The close code the server ended the session with.
  int closed_with() {
    // Reads once only: a message still waiting also gives -1, so callers must read everything
    // expected first.
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws.read(buffer, ec);
    return ec == websocket::error::closed ? ws.reason().code : -1;
  }
};

// Tries 500 times with 10 ms pauses, about five seconds plus the calls. The count must match
// exactly, so this also waits for closed sessions to go.
inline bool wait_sessions(TestServer& server, size_t n) {
  for (int i = 0; i < 500; ++i) {
    if (server.control("GET", "/gateway")["sessions"] == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace orvanta::testkit::raw
