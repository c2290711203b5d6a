/*
 * Carries out the account commands: a handler reads its arguments, builds a path and perhaps a
 * JSON body, and sends them through the API client of the instance the call names. Commands that
 * answer null use no_data_request, except update_profile, which goes through patch_profile. The
 * session list is instead decoded into records and written out again. A failed lookup ends the
 * command before a request is made, and a failed request passes through log_client_error on its
 * way to the caller.
 */
#include "client/account/account.hpp"

#include "client/instances/instances.hpp"
#include "client/server_errors/server_errors.hpp"
#include "sdk/records/encode.hpp"

namespace orvanta::api {
// Lets request_json read a session list through sessions_from_json. The specialization has to be
// declared before the use that would instantiate it, here the account_sessions handler further
// down.
template <>
struct ReplyDecoder<std::vector<client::SessionInfo>> {
  static wire::Decoded<std::vector<client::SessionInfo>> decode(std::string_view body) {
    return client::sessions_from_json(body);
  }
};
}  // namespace orvanta::api

namespace orvanta::client {

std::string profile_patch_body(const ProfilePatch& patch) {
  std::string out;
  wire::JsonWriter w(out);
  w.begin_object();
  // Presence decides, not content: an empty string is still written, so clearing the text differs
  // from leaving the member out.
  if (patch.display_name) w.member("display_name", *patch.display_name);
  if (patch.about) w.member("about", *patch.about);
  // The outer optional says whether the key is written at all, the variant which value it gets:
  // FileId(42) gives "avatar":42, AvatarCleared gives "avatar":null.
  if (patch.avatar) {
    w.key("avatar");
    if (const auto* file = std::get_if<FileId>(&*patch.avatar))
      w.value(*file);
    else
      w.null();
  }
  w.end_object();
  return out;
}

std::string password_change_body(std::string_view current, std::string_view next) {
  std::string out;
  wire::JsonWriter w(out);
  // Both texts go through the writer, which escapes them, so a password that contains a quote
  // still gives valid JSON.
  w.begin_object().member("current", current).member("new", next).end_object();
  return out;
}

std::string account_delete_body(std::string_view password) {
  std::string out;
  wire::JsonWriter w(out);
  w.begin_object().member("password", password).end_object();
  return out;
}

std::string session_path(std::uint64_t id) { return "/users/@me/sessions/" + std::to_string(id); }

wire::Decoded<std::vector<SessionInfo>> sessions_from_json(std::string_view text) {
  return wire::decode_json<std::vector<SessionInfo>>(text);
}

std::string serialize_sessions(const std::vector<SessionInfo>& sessions) {
  std::string out;
  wire::JsonWriter(out).value(sessions);
  return out;
}

// Client and patch are taken by value so that the coroutine frame owns them; a reference could
// dangle while the request is suspended.
boost::asio::awaitable<Result<void, api::ClientError>> patch_profile(api::ApiClient client, ProfilePatch patch) {
  std::optional<api::JsonBody> body = api::JsonBody{profile_patch_body(patch)};
  std::string path = "/users/@me";
  auto sent = co_await api::send_request(std::move(client), api::Method::Patch, std::move(path), std::move(body));
  co_return sent;
}

namespace {

// One request without reply data; the command answers null.
Task<CommandResult> no_data_request(App& app, InstanceId instance, api::Method method, std::string path,
                                    std::optional<std::string> body) {
  // The lookup comes first, so an unknown instance answers its own error and nothing is sent.
  auto client = instance_client(app, instance);
  if (!client) co_return unexpected(std::move(client).error());
  // Stays empty when the caller gives no body, which sends a request without JSON rather than one
  // with an empty text.
  std::optional<api::JsonBody> json;
  if (body) json = api::JsonBody{std::move(*body)};
  auto sent = co_await api::send_request(std::move(*client), method, std::move(path), std::move(json));
  if (!sent) co_return unexpected(log_client_error(sent.error()));
  co_return CommandResult(null_result());
}

}  // namespace

void register_account_commands(CommandTable& table) {
  table.bind_async("update_profile", [](Invocation& call) -> Task<CommandResult> {
    InstanceId instance = call.u32("instance");
    // Both texts are set on each call, even when empty, so this command always sends both members.
    // The avatar is nullopt and is never written here.
    ProfilePatch patch{call.text("displayName"), call.text("about"), std::nullopt};
    auto client = instance_client(call.app, instance);
    if (!client) co_return unexpected(std::move(client).error());
    auto sent = co_await patch_profile(std::move(*client), std::move(patch));
    if (!sent) co_return unexpected(log_client_error(sent.error()));
    co_return CommandResult(null_result());
  });
  table.bind_async("account_change_password", [](Invocation& call) -> Task<CommandResult> {
    InstanceId instance = call.u32("instance");
    std::optional<std::string> body = password_change_body(call.text("current"), call.text("new"));
    std::string path = "/users/@me/password";
    auto result = co_await no_data_request(call.app, instance, api::Method::Put, std::move(path), std::move(body));
    co_return result;
  });
  table.bind_async("account_sessions", [](Invocation& call) -> Task<CommandResult> {
    auto client = instance_client(call.app, call.u32("instance"));
    if (!client) co_return unexpected(std::move(client).error());
    std::string path = "/users/@me/sessions";
    auto sessions = co_await api::request_json<std::vector<SessionInfo>>(std::move(*client), api::Method::Get,
                                                                         std::move(path));
    if (!sessions) co_return unexpected(log_client_error(sessions.error()));
    // Writes the decoded records rather than the server's text, so unknown members are dropped and
    // the order is id, created_ms, current.
    co_return CommandResult(JsonText{serialize_sessions(*sessions)});
  });
  table.bind_async("account_end_session", [](Invocation& call) -> Task<CommandResult> {
    InstanceId instance = call.u32("instance");
    std::string path = session_path(call.u64("id"));
    // No body here, unlike account_delete, which uses the same method but sends the password.
    std::optional<std::string> none;
    auto result = co_await no_data_request(call.app, instance, api::Method::Delete, std::move(path), std::move(none));
    co_return result;
  });
  table.bind_async("account_delete", [](Invocation& call) -> Task<CommandResult> {
    InstanceId instance = call.u32("instance");
    std::optional<std::string> body = account_delete_body(call.text("password"));
    // update_profile uses this path too; the method and the body tell the two requests apart.
    std::string path = "/users/@me";
    auto result = co_await no_data_request(call.app, instance, api::Method::Delete, std::move(path), std::move(body));
    co_return result;
  });
}

}  // namespace orvanta::client
