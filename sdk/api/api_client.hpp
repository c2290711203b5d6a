// ApiClient: one server's HTTP API handle, and the two request forms
// (`send_request` for replies without data, `request_json<T>` for typed
// replies) with the mapping of every outcome to a ClientError.
#pragma once

#include "core/result.hpp"
#include "sdk/api/api_error.hpp"
#include "sdk/api/client_error.hpp"
#include "sdk/api/http_transport.hpp"
#include "sdk/records/values.hpp"
#include "sdk/wire/decode.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta::api {

struct ApiClient {
  std::optional<UserId> user;         // own user id on this server, when known
  std::string base_url;               // http(s)://host[:port][/path], no trailing "/"
  std::optional<std::string> token;   // bearer token of the login
  std::shared_ptr<HttpPool> http;     // shared by all copies of this client
};

// Trims Unicode white space, removes trailing "/" and accepts the result when
// it begins with "http://" (7 bytes or more) or "https://" (8 bytes or more),
// case-sensitively. Otherwise InvalidUrl carrying `address` unchanged.
// Every call creates a new connection pool.
Result<ApiClient, ClientError> new_api_client(std::string_view address);
// The same with explicit transport settings (time limits; tests add a root
// certificate here).
Result<ApiClient, ClientError> new_api_client(std::string_view address, HttpOptions options);

// The settings `new_api_client(address)` uses. End-to-end tests replace them
// (for example to trust their test root) before the program under test
// creates its clients; the program itself never changes them.
void set_default_http_options(HttpOptions options);
HttpOptions default_http_options();

enum class Method : std::uint8_t { Get, Post, Put, Patch, Delete };
std::string_view method_name(Method m);

// A request body: one JSON value in compact form, serialised by the caller.
struct JsonBody {
  std::string text;
};

// Sets "Authorization: Bearer <token>", marked sensitive. An unusable token
// (control bytes) makes the request fail when it is sent; nothing goes out.
void apply_bearer_token(HttpRequest& request, std::string_view token);
// Sets the body and "Content-Type: application/json".
void attach_json_body(HttpRequest& request, JsonBody body);

// One request whose reply carries no data: 204 succeeds unread; any other
// 2xx must hold one JSON value (discarded); other statuses go through
// read_api_error; transport failures are Unreachable.
boost::asio::awaitable<Result<void, ClientError>> send_request(ApiClient client, Method method, std::string path,
                                                              std::optional<JsonBody> body = std::nullopt);

// The ClientError of a reply whose status is outside 200..299.
ClientError read_api_error(const HttpResponse& response);

// The registered reason phrase of a status code; empty when none is
// registered.
std::string_view reason_phrase(long status);
// The path of a URL: from the "/" after the authority up to "?" or "#",
// escapes kept; "/" when the URL has no path.
std::string url_path(std::string_view url);

namespace detail {

// Builds and sends one request to base_url + "/api/v1" + path.
boost::asio::awaitable<Result<HttpResponse, ClientError>> exchange(const ApiClient& client, Method method,
                                                                  std::string_view path,
                                                                  std::optional<JsonBody> body);
// Sends an already built request through the client's pool.
boost::asio::awaitable<Result<HttpResponse, ClientError>> exchange(const ApiClient& client, HttpRequest request);
// The same, with the transport's own result: a reply longer than the
// request's limit stays told apart from an unreadable one.
boost::asio::awaitable<HttpResult> send(const ApiClient& client, HttpRequest request);
// The error that `exchange` makes of a transport failure.
ClientError transport_failure(HttpFailure failure);

ClientError decoding_failure(const wire::DecodeError& error);

}  // namespace detail

// How a reply record is decoded; specialise for records that need more than
// the wire codec of T.
template <class T>
struct ReplyDecoder {
  static wire::Decoded<T> decode(std::string_view body) { return wire::decode_json<T>(body); }
};

// Maps the reply of a typed request: 204 is UnexpectedResponse
// "leere Antwort"; another 2xx is decoded as T (a failure is Unreachable
// with the decoding failure); other statuses go through read_api_error.
template <class T>
Result<T, ClientError> read_typed_reply(const HttpResponse& response) {
  if (response.status == 204) return unexpected(ClientError::unexpected_response("leere Antwort"));
  if (response.status >= 200 && response.status <= 299) {
    auto value = ReplyDecoder<T>::decode(response.body);
    if (!value) return unexpected(detail::decoding_failure(value.error()));
    return std::move(*value);
  }
  return unexpected(read_api_error(response));
}

// One request with a typed reply T.
template <class T>
boost::asio::awaitable<Result<T, ClientError>> request_json(ApiClient client, Method method, std::string path,
                                                           std::optional<JsonBody> body = std::nullopt) {
  auto reply = co_await detail::exchange(client, method, path, std::move(body));
  if (!reply) co_return unexpected(std::move(reply).error());
  co_return read_typed_reply<T>(*reply);
}

}  // namespace orvanta::api
