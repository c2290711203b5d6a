// Logging in, registering and logging out on a server's API.
#pragma once

#include <optional>
#include <string>

#include "sdk/api/api_client.hpp"
#include "sdk/wire/decode.hpp"

namespace orvanta::client {

struct AuthResponse {
  std::string token;
  UserId user;
};

struct RegisterFields {
  std::optional<std::string> setup_token;
  std::optional<std::string> invite;
  std::optional<std::string> server_password;
  std::optional<std::string> bot_token;
};

// {"username","password"}, compact.
std::string login_body(const std::string& username, const std::string& password);
// {"username","password"[,"setup_token"][,"invite"][,"server_password"][,"bot_token"]};
// absent members are left out, never written as null.
std::string register_body(const std::string& username, const std::string& password, const RegisterFields& f);

// POST /auth/login; on success the client holds the new token and user id.
boost::asio::awaitable<Result<void, api::ClientError>> login(api::ApiClient& client, std::string username, std::string password);
// POST /auth/register; the same effect.
boost::asio::awaitable<Result<void, api::ClientError>> register_account(api::ApiClient& client, std::string username,
                                                       std::string password, RegisterFields fields);
// POST /auth/logout with the token (nothing is sent without one); on success
// the client forgets its token and user id.
boost::asio::awaitable<Result<void, api::ClientError>> logout(api::ApiClient& client);

}  // namespace orvanta::client

namespace orvanta::wire {
template <>
struct Record<client::AuthResponse> {
  static constexpr std::string_view name = "AuthResponse";
  static constexpr auto fields =
      std::make_tuple(field("token", &client::AuthResponse::token), field("user", &client::AuthResponse::user));
};
}  // namespace orvanta::wire
