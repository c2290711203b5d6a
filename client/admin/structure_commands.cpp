// Channels, categories, roles, role assignments and permission overrides.
#include "client/app/record_args.hpp"
#include "client/admin/detail/admin_request.hpp"
#include "client/instances/instances.hpp"
#include "sdk/records/encode.hpp"
#include "sdk/records/records.hpp"
#include "sdk/wire/writer.hpp"

namespace orvanta::client::admin_request {
namespace {

using record_args::accepted;
using api::Method;

// Turns the structure commands into REST requests. Readers registered at the bottom check the
// typed arguments, the body builders then fetch the same values through accepted and write the
// JSON, and send or create carries it to the server. The builders return plain strings and have no
// way to report a bad value, so each argument they take through accepted needs a reader of the
// same type. Simple commands are rows in two tables, while the creating ones, role assignment and
// overrides have handlers of their own.
std::vector<Override> override_list(const Invocation& call) {
  if (!call.has("overrides")) return {};
  return accepted<std::vector<Override>>(call.value("overrides"));
}

std::optional<Color> color_of(const Invocation& call) {
  if (!call.has("color")) return std::nullopt;
  return accepted<Color>(call.value("color"));
}

// An absent id becomes nullopt, which the writer puts out as null, so "before" and "category" are
// present in a body even when not given.
template <class Id>
std::optional<Id> opt_id(const Invocation& call, std::string_view key) {
  if (auto v = call.opt_u64(key)) return Id(*v);
  return std::nullopt;
}

// {"name":…} for renames and the new category.
std::string name_body(const Invocation& call) { return text_body(call, "name"); }

template <class Id>
std::string before_body(const Invocation& call) {
  std::string out;
  wire::JsonWriter w(out);
  w.begin_object().member("before", opt_id<Id>(call, "before")).end_object();
  return out;
}

std::string create_channel_body(const Invocation& call) {
  const auto overrides = override_list(call);
  std::string out;
  wire::JsonWriter w(out);
  w.begin_object()
      .member("name", call.text("name"))
      .member("kind", accepted<ChannelKind>(call.value("kind")))
      .member("category", opt_id<CategoryId>(call, "category"));
  // An empty list and a missing one give the same body without "overrides"; the category, in
  // contrast, is written even when null.
  if (!overrides.empty()) w.member("overrides", overrides);
  w.end_object();
  return out;
}

std::string move_channel_body(const Invocation& call) {
  std::string out;
  wire::JsonWriter w(out);
  w.begin_object()
      .member("category", opt_id<CategoryId>(call, "category"))
      .member("before", opt_id<ChannelId>(call, "before"))
      .end_object();
  return out;
}

// create_role writes the position; update_role never does.
std::string role_body(const Invocation& call, bool with_position) {
  std::string out;
  wire::JsonWriter w(out);
  // The colour is written even when absent, so update_role without one sends "color":null and does
  // not leave the member out.
  w.begin_object().member("name", call.text("name")).member("color", color_of(call));
  if (with_position) w.member("position", call.u32("position"));
  w.member("permissions", accepted<Permissions>(call.value("permissions"))).end_object();
  return out;
}

std::string role_assignment_body(const Invocation& call) {
  // The assignment starts out server-wide, and a given scope replaces that.
  RoleAssignment assignment{RoleId(call.u64("role")), ScopeServer{}};
  if (call.has("scope")) assignment.scope = accepted<Scope>(call.value("scope"));
  std::string out;
  wire::JsonWriter w(out);
  w.value(assignment);
  return out;
}

std::string overrides_body(const Invocation& call) {
  std::string out;
  wire::JsonWriter w(out);
  w.begin_object().member("overrides", override_list(call)).end_object();
  return out;
}

// The channel wins when both ids are given: channel 5 with category 7 goes to
// /channels/5/overrides. With neither id the path stays empty and nothing is sent.
Task<CommandResult> set_overrides(Invocation& call) {
  std::string path;
  if (auto channel = call.opt_u64("channel"))
    path = id_path("/channels", *channel, "/overrides");
  else if (auto category = call.opt_u64("category"))
    path = id_path("/categories", *category, "/overrides");
  if (path.empty()) {
    // Nothing to replace; an unknown server is still reported.
    auto client = instance_client(call.app, call.u32("instance"));
    if (!client) co_return unexpected(std::move(client).error());
    co_return CommandResult(null_result());
  }
  auto body = admin_request::body(overrides_body(call));
  co_return co_await send(call, Method::Put, std::move(path), std::move(body));
}

// A row gives command, id argument, method, path before the id and path after it: delete_channel
// with channel 5 becomes DELETE /channels/5.
constexpr IdRequest kDeletes[] = {
    {"delete_channel", "channel", Method::Delete, "/channels", ""},
    {"delete_category", "category", Method::Delete, "/categories", ""},
    {"delete_role", "role", Method::Delete, "/roles", ""},
};

// The move rows send a neighbour of the moved thing's own kind as "before"; move_channel needs its
// own builder because it carries the category too.
const BodyRequest kChanges[] = {
    {"rename_channel", "channel", Method::Patch, "/channels", "", name_body},
    {"move_channel", "channel", Method::Post, "/channels", "/move", move_channel_body},
    {"rename_category", "category", Method::Patch, "/categories", "", name_body},
    {"move_category", "category", Method::Post, "/categories", "/move", before_body<CategoryId>},
    {"update_role", "role", Method::Patch, "/roles", "", [](const Invocation& c) { return role_body(c, false); }},
    {"move_role", "role", Method::Post, "/roles", "/move", before_body<RoleId>},
};

}  // namespace

// The readers refuse a bad argument before a handler runs, so a faulty scope is reported ahead of
// an unknown server.
void register_structure_commands(CommandTable& table) {
  table.bind_reader("create_channel", "kind", record_args::decoding<ChannelKind>());
  table.bind_reader("create_channel", "overrides", record_args::decoding<std::vector<Override>>());
  table.bind_reader("set_overrides", "overrides", record_args::decoding<std::vector<Override>>());
  // Both commands share role_body, which takes these two values through accepted.
  for (std::string_view command : {"create_role", "update_role"}) {
    table.bind_reader(command, "color", record_args::decoding<Color>());
    table.bind_reader(command, "permissions", record_args::decoding<Permissions>());
  }
  table.bind_reader("set_member_role", "scope", record_args::decoding<Scope>());

  register_id_requests(table, kDeletes);
  register_body_requests(table, kChanges);

  table.bind_async("create_channel", [](Invocation& call) -> Task<CommandResult> {
    auto body = admin_request::body(create_channel_body(call));
    std::string path = "/channels";
    co_return co_await create(call, std::move(path), std::move(body));
  });
  table.bind_async("create_category", [](Invocation& call) -> Task<CommandResult> {
    auto body = admin_request::body(name_body(call));
    std::string path = "/categories";
    co_return co_await create(call, std::move(path), std::move(body));
  });
  // Creating is the one case that passes the position; without true here the role would go out
  // with none.
  table.bind_async("create_role", [](Invocation& call) -> Task<CommandResult> {
    auto body = admin_request::body(role_body(call, true));
    std::string path = "/roles";
    co_return co_await create(call, std::move(path), std::move(body));
  });
  table.bind_async("set_member_role", [](Invocation& call) -> Task<CommandResult> {
    // Both directions carry the same body; DELETE with a body is deliberate.
    const Method method = call.boolean("assigned") ? Method::Post : Method::Delete;
    std::string path = id_path("/members", call.u64("user"), "/roles");
    auto body = admin_request::body(role_assignment_body(call));
    co_return co_await send(call, method, std::move(path), std::move(body));
  });
  table.bind_async("set_overrides", set_overrides);
}

}  // namespace orvanta::client::admin_request
