/*
 * Turns the three invite commands into HTTP requests to a connected server and their replies into
 * JSON text for the caller. Each handler first looks up the client for the given instance, then
 * builds a path and, for creation, a body, and awaits the request. A failed lookup returns its
 * error before anything is sent, while a failed request goes through log_client_error first.
 * Arguments are read from the call before the co_await, and nothing touches the call after it.
 */
#include "client/join/invite_commands.hpp"

#include "client/instances/instances.hpp"
#include "client/join/invite_link.hpp"
#include "client/server_errors/server_errors.hpp"
#include "client/view/serialize.hpp"
#include "sdk/records/encode.hpp"

namespace orvanta::api {
// These specializations have to stay above the handlers: C++ requires a specialization to be
// declared before the first use that would instantiate the template for that type.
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

// A missing expiry is still written, as null, whereas a missing use limit or role leaves its key
// out. With no expiry, 5 uses and no role the body is {"expires_in_ms":null,"max_uses":5}.
std::string invite_create_body(std::optional<std::uint64_t> expires_in_ms, std::optional<std::uint32_t> max_uses,
                               std::optional<RoleId> role) {
  std::string out;
  wire::JsonWriter w(out);
  w.begin_object().member("expires_in_ms", expires_in_ms);
  if (max_uses) w.member("max_uses", *max_uses);
  if (role) w.member("role", *role);
  w.end_object();
  return out;
}

std::string serialize_created_invite(const CreatedInvite& created, std::string_view base_url) {
  // Both links carry the code just as the server sent it, without normalising it. The record for
  // NewInvite flattens the created part, so its fields sit beside the two links in a single
  // object.
  const NewInvite answer{created, client_invite_link(base_url, created.code), browser_invite_link(base_url, created.code)};
  return std::move(written_result(answer).text);
}

std::string invite_path(InviteId id) { return "/invites/" + std::to_string(id.value); }

void register_invite_commands(CommandTable& table) {
  table.bind_async("invites_list", [](Invocation& call) -> Task<CommandResult> {
    auto client = instance_client(call.app, call.u32("instance"));
    if (!client) co_return unexpected(std::move(client).error());
    std::string path = "/invites";
    auto list = co_await api::request_json<std::vector<Invite>>(std::move(*client), api::Method::Get, std::move(path));
    if (!list) co_return unexpected(log_client_error(list.error()));
    std::string out;
    wire::JsonWriter w(out);
    serialize_invites(w, *list);
    co_return CommandResult(JsonText{std::move(out)});
  });
  table.bind_async("invites_create", [](Invocation& call) -> Task<CommandResult> {
    auto client = instance_client(call.app, call.u32("instance"));
    if (!client) co_return unexpected(std::move(client).error());
    std::optional<std::uint32_t> max_uses;
    if (auto m = call.opt_u64("maxUses")) max_uses = static_cast<std::uint32_t>(*m);
    std::optional<RoleId> role;
    if (auto r = call.opt_u64("role")) role = RoleId(*r);
    std::optional<api::JsonBody> body = api::JsonBody{invite_create_body(call.opt_u64("expiresInMs"), max_uses, role)};
    std::string path = "/invites";
    // Copied out now because the client is moved into the request below, and the links are built
    // from this address after the reply arrives.
    std::string base_url = client->base_url;
    auto created = co_await api::request_json<CreatedInvite>(std::move(*client), api::Method::Post, std::move(path),
                                                             std::move(body));
    if (!created) co_return unexpected(log_client_error(created.error()));
    co_return CommandResult(JsonText{serialize_created_invite(*created, base_url)});
  });
  table.bind_async("invites_revoke", [](Invocation& call) -> Task<CommandResult> {
    auto client = instance_client(call.app, call.u32("instance"));
    if (!client) co_return unexpected(std::move(client).error());
    std::string path = invite_path(InviteId(call.u64("invite")));
    // No reply body is decoded here; success is reported as a null result.
    auto sent = co_await api::send_request(std::move(*client), api::Method::Delete, std::move(path));
    if (!sent) co_return unexpected(log_client_error(sent.error()));
    co_return CommandResult(null_result());
  });
}

}  // namespace orvanta::client
