/*
 * Turns an address or invite link into an API client, sends a request and returns either the value
 * or a UiError. The preview and the setup check get their one client from address::resolve_server,
 * while join_resolve walks the candidate addresses itself and stops at the first that answers. The
 * registration at the end wraps each coroutine in a command that reads its arguments from the call
 * and packs the outcome into a CommandResult.
 */
#include "client/join/join_commands.hpp"

#include "client/instances/debug_lines.hpp"
#include "client/join/invite_link.hpp"
#include "client/server_errors/server_errors.hpp"
#include "sdk/wire/writer.hpp"

namespace orvanta::client {

std::string invite_link_address(std::string_view link, std::string_view host) {
  std::string_view s = trim_unicode_space(link);
  if (s.starts_with("https://")) return "https://" + std::string(host);
  if (s.starts_with("http://")) return "http://" + std::string(host);
  return std::string(host);
}

std::string setup_check_body(std::string_view token) {
  std::string out;
  wire::JsonWriter w(out);
  w.begin_object().member("setup_token", token).end_object();
  return out;
}

std::string serialize_join_resolution(std::string_view server_url, std::string_view code,
                                      const api::InstanceInfo& info) {
  return written_result(ResolvedLink{std::string(server_url), std::string(code), info}).text;
}

Task<Result<api::InstanceInfo, UiError>> join_preview(std::string server_url, std::optional<std::string> invite,
                                                      address::LookupOptions options) {
  auto client = co_await address::resolve_server(std::move(server_url), options);
  if (!client) co_return unexpected(log_client_error(client.error()));
  std::optional<std::string> code;
  // A blank invite counts as none, so "   " asks about the server alone. Other text is only
  // trimmed, not normalised: " ab-cd " is sent as "ab-cd".
  if (invite) {
    auto trimmed = trim_unicode_space(*invite);
    if (!trimmed.empty()) code = std::string(trimmed);
  }
  auto info = co_await api::fetch_instance_info(*client, code);
  if (!info) co_return unexpected(log_client_error(info.error()));
  co_return std::move(*info);
}

Task<Result<std::string, UiError>> join_resolve(std::string link, address::LookupOptions options) {
  // Parsing comes before any lookup, so a text that is no invite link costs no request.
  auto parsed = parse_invite_link(link);
  if (!parsed) co_return unexpected(ui_error(UiErrorCode::InviteLinkInvalid));
  std::string address = invite_link_address(link, parsed->host);
  auto candidates = co_await address::server_candidates(std::move(address), options);
  if (!candidates) co_return unexpected(log_client_error(candidates.error()));
  // This value is what the caller gets when the candidate list is empty or no candidate yields a
  // client. Each failed fetch replaces it, so otherwise the last failure is reported.
  UiError last = ui_error(UiErrorCode::Unreachable);
  for (const auto& candidate : *candidates) {
    auto client = api::new_api_client(candidate);
    if (!client) continue;
    // Each round needs its own copy, because the fetch takes the code by move while parsed->code
    // is still needed for the next candidate and for the reply.
    std::optional<std::string> code = parsed->code;
    auto info = co_await api::fetch_instance_info(*client, std::move(code));
    if (info) co_return serialize_join_resolution(client->base_url, parsed->code, *info);
    last = log_client_error(info.error());
  }
  co_return unexpected(std::move(last));
}

Task<Result<void, UiError>> join_check_setup(std::string server_url, std::string setup_token,
                                             address::LookupOptions options) {
  auto client = co_await address::resolve_server(std::move(server_url), options);
  if (!client) co_return unexpected(log_client_error(client.error()));
  std::optional<api::JsonBody> body = api::JsonBody{setup_check_body(trim_unicode_space(setup_token))};
  std::string path = "/setup/check";
  auto sent = co_await api::send_request(*client, api::Method::Post, std::move(path), std::move(body));
  if (!sent) co_return unexpected(log_client_error(sent.error()));
  // The answer's content is dropped; that send_request succeeded is the whole result.
  co_return Result<void, UiError>{};
}

void register_join_commands(CommandTable& table) {
  route_connection_debug_lines();
  table.bind_async("join_preview", [](Invocation& call) -> Task<CommandResult> {
    std::string url = call.text("serverUrl");
    std::optional<std::string> invite = call.opt_text("invite");
    auto info = co_await join_preview(std::move(url), std::move(invite));
    if (!info) co_return unexpected(std::move(info).error());
    co_return CommandResult(written_result(*info));
  });
  table.bind_async("join_resolve", [](Invocation& call) -> Task<CommandResult> {
    std::string link = call.text("link");
    auto reply = co_await join_resolve(std::move(link));
    if (!reply) co_return unexpected(std::move(reply).error());
    // The reply is JSON text already, so it is handed on as JsonText instead of being written a
    // second time.
    co_return CommandResult(JsonText{std::move(*reply)});
  });
  table.bind_async("join_check_setup", [](Invocation& call) -> Task<CommandResult> {
    std::string url = call.text("serverUrl");
    std::string token = call.text("setupToken");
    auto done = co_await join_check_setup(std::move(url), std::move(token));
    if (!done) co_return unexpected(std::move(done).error());
    co_return CommandResult(null_result());
  });
}

}  // namespace orvanta::client
