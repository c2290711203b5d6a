// The connection commands: connect (log in or register and bring the
// server's connection up), restore (reopen the saved logins once per run),
// disconnect and get_state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/app/dispatcher.hpp"
#include "client/instances/instances.hpp"
#include "client/session/auth.hpp"
#include "client/view/serialize.hpp"
#include "client/view/server_view.hpp"
#include "sdk/wire/writer.hpp"

namespace orvanta::client {

// The login record the front end keys its servers by.
struct AccountInfo {
  InstanceId id = 0;
  std::string server_url;
  std::string username;
  std::optional<std::string> name;
  bool remembered = false;
};

// The reply of connect: the new login and its server's first view.
struct LoginReply {
  AccountInfo info;
  ServerView view;
};

// {"id","server_url","username","name","remembered"}, compact.
void serialize_account_info(wire::JsonWriter& w, const AccountInfo& info);

// Unicode White_Space removed at both ends.
std::string_view trim_white_space(std::string_view text);
// Trimmed; none when absent or nothing is left.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text);

struct ConnectArgs {
  std::string server_url;
  std::string username;
  std::string password;
  bool register_account = false;
  std::optional<std::string> setup_token;
  std::optional<std::string> invite;
  std::optional<std::string> server_password;
  bool remember = false;
};

// The optional registration members as they are sent.
RegisterFields registration_fields(const ConnectArgs& args);

Task<Result<std::pair<AccountInfo, ServerView>, UiError>> login_and_connect(App& app, ConnectArgs args);
// The reply of restore: every registered server, by id.
std::string restore_saved_logins(App& app);
// Whether restore lists a server: before the first restore, whether
// accounts.json keeps a login; afterwards, whether any server is registered.
bool has_logins(App& app);
Task<void> disconnect_instance(App& app, InstanceId id);
Result<std::optional<ServerView>, UiError> current_view(App& app, InstanceId id);

// connect, restore, disconnect, get_state, and reconnect_instance.
void register_session_commands(CommandTable& table);

}  // namespace orvanta::client

namespace orvanta::wire {

template <>
struct Record<client::AccountInfo> {
  using A = client::AccountInfo;
  static constexpr std::string_view name = "AccountInfo";
  static constexpr auto fields =
      std::make_tuple(field("id", &A::id), field("server_url", &A::server_url), field("username", &A::username),
                      field("name", &A::name, Mark::Optional), field("remembered", &A::remembered));
};
template <>
struct Record<client::LoginReply> {
  static constexpr std::string_view name = "LoginReply";
  static constexpr auto fields =
      std::make_tuple(field("info", &client::LoginReply::info), field("view", &client::LoginReply::view));
};

}  // namespace orvanta::wire
