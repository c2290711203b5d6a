/*
 * Runs the account requests and keeps the caller's client in step with their outcome. Login and
 * registration differ only in path and body and share one coroutine that stores the returned token
 * and user id. Logout goes the other way and clears both. A failed request leaves the client as it
 * was.
 */
#include "client/session/auth.hpp"

#include "sdk/wire/writer.hpp"

namespace orvanta::client {

namespace {
// Only an absent value is left out; an empty string is still written as a member.
void optional_member(wire::JsonWriter& w, std::string_view key, const std::optional<std::string>& value) {
  if (value) w.member(key, *value);
}

// The client is held by reference across the request, so it must outlive the coroutine. Path and
// body are taken by value and have no such condition.
boost::asio::awaitable<Result<void, api::ClientError>> authenticate(api::ApiClient& client, std::string path,
                                                                   std::string body) {
  // Arguments are passed as named values of the exact parameter types: GCC
  // destroys a converted temporary argument of a coroutine twice.
  std::optional<api::JsonBody> json{api::JsonBody{std::move(body)}};
  // The request works on its own copy; the caller's client is changed only after a reply has been
  // decoded.
  api::ApiClient copy = client;
  auto reply = co_await api::request_json<AuthResponse>(std::move(copy), api::Method::Post, std::move(path),
                                                        std::move(json));
  if (!reply) co_return unexpected(std::move(reply).error());
  client.token = std::move(reply->token);
  client.user = reply->user;
  co_return Result<void, api::ClientError>{};
}
}  // namespace

std::string login_body(const std::string& username, const std::string& password) {
  std::string out;
  wire::JsonWriter w(out);
  w.begin_object().member("username", username).member("password", password).end_object();
  return out;
}

// With only an invite set the result is {"username":"a","password":"b","invite":"x"}.
std::string register_body(const std::string& username, const std::string& password, const RegisterFields& f) {
  std::string out;
  wire::JsonWriter w(out);
  w.begin_object().member("username", username).member("password", password);
  optional_member(w, "setup_token", f.setup_token);
  optional_member(w, "invite", f.invite);
  optional_member(w, "server_password", f.server_password);
  optional_member(w, "bot_token", f.bot_token);
  w.end_object();
  return out;
}

boost::asio::awaitable<Result<void, api::ClientError>> login(api::ApiClient& client, std::string username,
                                                            std::string password) {
  std::string path = "/auth/login";
  // Path and body are named locals for the GCC reason given in authenticate.
  std::string body = login_body(username, password);
  co_return co_await authenticate(client, std::move(path), std::move(body));
}

boost::asio::awaitable<Result<void, api::ClientError>> register_account(api::ApiClient& client, std::string username,
                                                                       std::string password, RegisterFields fields) {
  std::string path = "/auth/register";
  std::string body = register_body(username, password, fields);
  co_return co_await authenticate(client, std::move(path), std::move(body));
}

boost::asio::awaitable<Result<void, api::ClientError>> logout(api::ApiClient& client) {
  // Without a token there is no login to end, so this counts as success and just drops the user
  // id.
  if (!client.token) {
    client.user.reset();
    co_return Result<void, api::ClientError>{};
  }
  api::ApiClient copy = client;
  std::string path = "/auth/logout";
  std::optional<api::JsonBody> no_body;
  auto sent = co_await api::send_request(std::move(copy), api::Method::Post, std::move(path), std::move(no_body));
  // The token is kept on failure, so the logout can be tried again.
  if (!sent) co_return unexpected(std::move(sent).error());
  client.token.reset();
  client.user.reset();
  co_return Result<void, api::ClientError>{};
}

}  // namespace orvanta::client
