// Helpers shared by the API client tests: running a coroutine to its end on
// a private io_context, and a reply script for the fake server.
#pragma once

#include "sdk/api/api_client.hpp"
#include "testkit/testserver/harness/test_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace orvanta::api::testing {

template <class T>
T run(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out.emplace(std::move(value));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

inline ApiClient client_for(const std::string& url, HttpOptions options = {}) {
  auto c = new_api_client(url, std::move(options));
  if (!c) throw std::runtime_error("test client refused: " + url);
  return std::move(*c);
}

}  // namespace orvanta::api::testing
