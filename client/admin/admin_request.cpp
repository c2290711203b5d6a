/*
 * Runs administration commands as single requests and builds handlers from table rows. A handler
 * forms its path and body, then send or create finds the client for the call's "instance", awaits
 * the request and turns the outcome into the answer. The structure and server groups are joined
 * into one command table at the end.
 */
#include "client/admin/detail/admin_request.hpp"

#include "client/admin/admin.hpp"
#include "client/admin/admin_records.hpp"
#include "client/instances/instances.hpp"
#include "client/server_errors/server_errors.hpp"
#include "sdk/wire/writer.hpp"

namespace orvanta::client {

namespace admin_request {

Task<CommandResult> send(Invocation& call, api::Method method, std::string path,
                         std::optional<api::JsonBody> body) {
  auto client = instance_client(call.app, call.u32("instance"));
  if (!client) co_return unexpected(std::move(client).error());
  auto sent = co_await api::send_request(std::move(*client), method, std::move(path), std::move(body));
  if (!sent) co_return unexpected(log_client_error(sent.error()));
  co_return CommandResult(null_result());
}

Task<CommandResult> create(Invocation& call, std::string path, std::optional<api::JsonBody> body) {
  auto client = instance_client(call.app, call.u32("instance"));
  if (!client) co_return unexpected(std::move(client).error());
  auto created =
      co_await api::request_json<Created>(std::move(*client), api::Method::Post, std::move(path), std::move(body));
  if (!created) co_return unexpected(log_client_error(created.error()));
  // Answers the bare number as JSON, so a reply of {"id":42} becomes 42.
  co_return CommandResult(JsonText{std::to_string(created->id)});
}

// The prefix brings its own leading slash: "/members", 7 and "/kick" give "/members/7/kick", and
// an empty suffix gives "/members/7".
std::string id_path(std::string_view prefix, std::uint64_t id, std::string_view suffix) {
  std::string path(prefix);
  path += '/';
  path += std::to_string(id);
  path += suffix;
  return path;
}

void register_id_requests(CommandTable& table, std::span<const IdRequest> requests) {
  for (const IdRequest& r : requests) {
    // The row is copied into the handler, so the span may end after registration, but its string
    // views still point at the table's text, which must outlive the handlers. The copy lives in
    // the closure, not in the coroutine frame, so the closure must outlast the call.
    table.bind_async(r.command, [r](Invocation& call) -> Task<CommandResult> {
      std::string path = id_path(r.prefix, call.u64(r.key), r.suffix);
      std::optional<api::JsonBody> no_body;
      co_return co_await send(call, r.method, std::move(path), std::move(no_body));
    });
  }
}

void register_body_requests(CommandTable& table, std::span<const BodyRequest> requests) {
  for (const BodyRequest& r : requests) {
    table.bind_async(r.command, [r](Invocation& call) -> Task<CommandResult> {
      // With an empty key no id is read and the suffix is ignored.
      std::string path = r.key.empty() ? std::string(r.prefix) : id_path(r.prefix, call.u64(r.key), r.suffix);
      // The qualification is needed: a plain body(...) would name the variable being declared
      // here.
      auto body = admin_request::body(r.body(call));
      co_return co_await send(call, r.method, std::move(path), std::move(body));
    });
  }
}

// The key serves as both argument name and JSON member, so this fits only where the two are equal.
std::string text_body(const Invocation& call, std::string_view key) {
  std::string out;
  wire::JsonWriter w(out);
  w.begin_object().key(key).string(call.text(key)).end_object();
  return out;
}

}  // namespace admin_request

void register_admin_commands(CommandTable& table) {
  admin_request::register_structure_commands(table);
  admin_request::register_server_commands(table);
}

}  // namespace orvanta::client
