#include "client/join/invite_commands.hpp"

#include "client/instances/instances.hpp"
#include "client/join/invite_link.hpp"
#include "client/server_errors/server_errors.hpp"
#include "client/view/json_out.hpp"
#include "client/view/serialize.hpp"

namespace orvanta::api {
template <>
struct ReplyDecoder<std::vector<Invite>> {
  static wire::Decoded<std::vector<Invite>> decode(std::string_view body) { return invites_from_json(body); }
};
template <>
struct ReplyDecoder<CreatedInvite> {
  static wire::Decoded<CreatedInvite> decode(std::string_view body) { return created_invite_from_json(body); }
};
}  // namespace orvanta::api

namespace orvanta::client {

std::string invite_create_body(std::optional<std::uint64_t> expires_in_ms, std::optional<std::uint32_t> max_uses,
                               std::optional<RoleId> role) {
  std::string out = "{\"expires_in_ms\":";
  if (expires_in_ms) json_out::u64(out, *expires_in_ms);
  else out += "null";
  if (max_uses) {
    out += ",\"max_uses\":";
    json_out::u64(out, *max_uses);
  }
  if (role) {
    out += ",\"role\":";
    json_out::u64(out, role->value);
  }
  out += '}';
  return out;
}

std::string serialize_created_invite(const CreatedInvite& created, std::string_view base_url) {
  std::string out = "{\"invite\":";
  serialize_invite(out, created.invite);
  out += ",\"code\":";
  json_out::string(out, created.code);
  out += ",\"client_link\":";
  json_out::string(out, client_invite_link(base_url, created.code));
  out += ",\"browser_link\":";
  json_out::string(out, browser_invite_link(base_url, created.code));
  out += '}';
  return out;
}

std::string invite_path(InviteId id) { return "/invites/" + std::to_string(id.value); }

void register_invite_commands(CommandTable& table) {
  table.set_async("invites_list", [](Invocation& call) -> Task<CommandResult> {
    auto client = instance_client(call.app, call.u32("instance"));
    if (!client) co_return unexpected(std::move(client).error());
    std::string path = "/invites";
    auto list = co_await api::request_json<std::vector<Invite>>(std::move(*client), api::Method::Get, std::move(path));
    if (!list) co_return unexpected(log_client_error(list.error()));
    std::string out;
    serialize_invites(out, *list);
    co_return CommandResult(JsonText{std::move(out)});
  });
  table.set_async("invites_create", [](Invocation& call) -> Task<CommandResult> {
    auto client = instance_client(call.app, call.u32("instance"));
    if (!client) co_return unexpected(std::move(client).error());
    std::optional<std::uint32_t> max_uses;
    if (auto m = call.opt_u64("maxUses")) max_uses = static_cast<std::uint32_t>(*m);
    std::optional<RoleId> role;
    if (auto r = call.opt_u64("role")) role = RoleId(*r);
    std::optional<api::JsonBody> body = api::JsonBody{invite_create_body(call.opt_u64("expiresInMs"), max_uses, role)};
    std::string path = "/invites";
    std::string base_url = client->base_url;
    auto created = co_await api::request_json<CreatedInvite>(std::move(*client), api::Method::Post, std::move(path),
                                                             std::move(body));
    if (!created) co_return unexpected(log_client_error(created.error()));
    co_return CommandResult(JsonText{serialize_created_invite(*created, base_url)});
  });
  table.set_async("invites_revoke", [](Invocation& call) -> Task<CommandResult> {
    auto client = instance_client(call.app, call.u32("instance"));
    if (!client) co_return unexpected(std::move(client).error());
    std::string path = invite_path(InviteId(call.u64("invite")));
    auto sent = co_await api::send_request(std::move(*client), api::Method::Delete, std::move(path));
    if (!sent) co_return unexpected(log_client_error(sent.error()));
    co_return CommandResult(null_result());
  });
}

}  // namespace orvanta::client
