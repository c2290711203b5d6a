// Runs the real gateway client (upgrade, handshake, gateway task) against a
// server whose bytes come from the input, over an in-memory stream.
//
// Input: records of [kind][length, 2 bytes little-endian][payload]. Kind
// modulo 5: a text, binary, ping or close frame carrying the payload, or the
// payload as raw bytes on the wire. When the first byte is odd, a valid hello
// and ready go first, so that the input reaches the gateway task; otherwise
// the input is the server's side from the first frame on. After the input the
// server's end of the stream closes.
//
// Checked: the owner's queue ends with exactly one Closed event, after every
// other event.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "sdk/gateway/in_memory.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace orvanta::gateway;

// One unmasked frame from the server, FIN set.
std::string frame(std::uint8_t opcode, std::string_view payload) {
  std::string out(1, static_cast<char>(0x80 | opcode));
  const std::uint64_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n < 65536) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  out.append(payload);
  return out;
}

std::string server_bytes(const std::uint8_t* data, std::size_t size) {
  std::string out;
  if (size == 0) return out;
  if (data[0] & 1) {
    out += frame(1, R"({"op":"hello","d":{"protocol_version":1,"heartbeat_interval_ms":60000}})");
    out += frame(1, R"({"op":"ready","d":{"user":5,"snapshot":{"name":"S","owner":1,"roles":[],)"
                    R"("categories":[],"channels":[],"members":[],"voice_states":[]}}})");
  }
  std::size_t i = 1;
  while (i < size) {
    const std::uint8_t kind = data[i++] % 5;
    std::size_t len = 0;
    if (i < size) len = data[i++];
    if (i < size) len |= static_cast<std::size_t>(data[i++]) << 8;
    std::string_view payload(reinterpret_cast<const char*>(data + i), std::min(len, size - i));
    i += payload.size();
    static constexpr std::uint8_t kOpcodes[] = {1, 2, 9, 8};
    out += kind == 4 ? std::string(payload) : frame(kOpcodes[kind], payload);
  }
  return out;
}

asio::awaitable<void> serve(beast::test::stream remote, std::string bytes) {
  beast::websocket::stream<beast::test::stream> ws(std::move(remote));
  beast::error_code ec;
  co_await ws.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  auto& wire = ws.next_layer();
  asio::write(wire, asio::buffer(bytes), ec);
  wire.close();
}

asio::awaitable<void> run_client(beast::test::stream stream) {
  auto session = co_await connect_gateway_in_memory(std::move(stream), "token");
  if (!session) co_return;
  bool closed = false;
  for (;;) {
    auto event = co_await session->events.receive();
    if (!event) break;
    if (closed) std::abort();  // an event after the last one
    closed = std::holds_alternative<gateway_event::Closed>(*event);
  }
  if (!closed) std::abort();  // the end was never reported
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  beast::test::stream client(io.get_executor()), remote(io.get_executor());
  client.connect(remote);
  asio::co_spawn(io, serve(std::move(remote), server_bytes(data, size)), asio::detached);
  asio::co_spawn(io, run_client(std::move(client)), asio::detached);
  io.run();
  return 0;
}
