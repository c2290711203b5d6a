// The gateway over an in-memory byte stream instead of a network connection,
// for tests and fuzzing: the same WebSocket upgrade, handshake (hello,
// identify, ready) and gateway task as `connect_gateway`, with the server's
// side of the connection at the other end of `stream`.
#pragma once

#include "sdk/gateway/gateway.hpp"

#include <boost/beast/_experimental/test/stream.hpp>

namespace orvanta::gateway {

// The task runs on `stream`'s executor, which must not run two of its steps
// at once (a single-threaded io_context or a strand).
boost::asio::awaitable<Result<GatewaySession, ClientError>> connect_gateway_in_memory(
    boost::beast::test::stream stream, std::string token, std::uint32_t intents = kDefaultIntents);

}  // namespace orvanta::gateway
