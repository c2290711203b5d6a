// Server settings and join password, member moderation, the moderation log,
// custom emoji and bot accounts.
#include "client/admin/admin.hpp"
#include "client/app/record_args.hpp"
#include "client/admin/admin_records.hpp"
#include "client/admin/detail/admin_request.hpp"
#include "client/instances/instances.hpp"
#include "client/server_errors/server_errors.hpp"
#include "sdk/records/encode.hpp"
#include "sdk/wire/writer.hpp"

namespace orvanta::api {
// This decoder and the two after it let request_json turn a reply body into the requested type.
// They stand ahead of the handlers because a specialization must be declared before the use that
// would instantiate it.
template <>
struct ReplyDecoder<std::vector<client::ModerationEntry>> {
  static wire::Decoded<std::vector<client::ModerationEntry>> decode(std::string_view body) {
    return client::moderation_log_from_json(body);
  }
};
template <>
struct ReplyDecoder<std::vector<client::Bot>> {
  static wire::Decoded<std::vector<client::Bot>> decode(std::string_view body) { return client::bots_from_json(body); }
};
template <>
struct ReplyDecoder<client::CreatedBot> {
  static wire::Decoded<client::CreatedBot> decode(std::string_view body) {
    return client::created_bot_from_json(body);
  }
};
}  // namespace orvanta::api

namespace orvanta::client::admin_request {
namespace {

using api::Method;

// {"reason":…} with a reason, else {}.
std::string reason_body(const Invocation& call) {
  // Serves both member_kick and member_ban, so a change here alters both requests.
  std::string out;
  wire::JsonWriter w(out);
  w.begin_object();
  if (auto reason = call.opt_text("reason")) w.member("reason", *reason);
  w.end_object();
  return out;
}

std::string voice_moderation_body(const Invocation& call) {
  std::string out;
  wire::JsonWriter w(out);
  // Both flags are written on each call, false included, so a caller that wants to change one must
  // also pass the current value of the other.
  w.begin_object().member("muted", call.boolean("muted")).member("deafened", call.boolean("deafened")).end_object();
  return out;
}

std::string voice_move_body(const Invocation& call) {
  std::string out;
  wire::JsonWriter w(out);
  w.begin_object().member("channel", call.u64("channel")).end_object();
  return out;
}

std::string password_body(const Invocation& call) {
  std::string out;
  wire::JsonWriter w(out);
  // Unlike reason_body, this hands the optional itself to the writer, which decides how a missing
  // password is written.
  w.begin_object().member("password", call.opt_text("password")).end_object();
  return out;
}

std::string emoji_create_body(const Invocation& call) {
  std::string out;
  wire::JsonWriter w(out);
  w.begin_object().member("name", call.text("name")).member("file", call.u64("file")).end_object();
  return out;
}

std::string emoji_rename_body(const Invocation& call) { return text_body(call, "name"); }

// A row gives command, argument key, method, prefix and suffix. With user 7, member_disconnect
// posts to /members/7/disconnect and member_unban deletes /bans/7.
constexpr IdRequest kPlain[] = {
    {"member_disconnect", "user", Method::Post, "/members", "/disconnect"},
    {"member_unban", "user", Method::Delete, "/bans", ""},
    {"emoji_delete", "emoji", Method::Delete, "/emojis", ""},
    {"bots_delete", "bot", Method::Delete, "/bots", ""},
};

// The last entry of a row writes the body from the call. member_ban puts to the same /bans/{user}
// path that member_unban deletes, and rows with an empty key use the prefix alone, such as
// /server/password.
const BodyRequest kWithBody[] = {
    {"member_kick", "user", Method::Post, "/members", "/kick", reason_body},
    {"member_ban", "user", Method::Put, "/bans", "", reason_body},
    {"member_voice_moderate", "user", Method::Put, "/members", "/voice", voice_moderation_body},
    {"member_voice_move", "user", Method::Put, "/members", "/voice/channel", voice_move_body},
    {"emoji_rename", "emoji", Method::Patch, "/emojis", "", emoji_rename_body},
    {"server_set_password", "", Method::Put, "/server/password", "", password_body},
    {"server_update", "", Method::Patch, "/server", "",
     [](const Invocation& call) {
       // The reader bound to "patch" in register_server_commands runs the same parse and reports
       // its error; here the raw value is parsed again to get the typed patch. The fallback to an
       // empty patch, whose body is {}, avoids dereferencing an error.
       auto patch = read_server_patch(call.value("patch"));
       return server_patch_body(patch ? *patch : ServerPatch{});
     }},
};

// One GET or POST whose reply is the record T, written back by `write`.
template <class T>
Task<CommandResult> read_request(Invocation& call, Method method, std::string path,
                                 std::optional<api::JsonBody> body, std::string (*write)(const T&)) {
  auto client = instance_client(call.app, call.u32("instance"));
  if (!client) co_return unexpected(std::move(client).error());
  // T selects the ReplyDecoder that reads the body, and `write` must take that same type, as
  // serialize_bots does for a list of Bot. A reply that does not decode takes the error path
  // below, so `write` sees complete records only.
  auto reply = co_await api::request_json<T>(std::move(*client), method, std::move(path), std::move(body));
  if (!reply) co_return unexpected(log_client_error(reply.error()));
  co_return CommandResult(JsonText{write(*reply)});
}

}  // namespace

void register_server_commands(CommandTable& table) {
  // Gives a bad patch the reader's own message as an argument error. It returns the original
  // value, not the parsed patch, because the server_update row reads the argument again through
  // call.value.
  table.bind_reader("server_update", "patch", [](const Json& value) -> Result<Json, std::string> {
    auto patch = read_server_patch(value);
    if (!patch) return unexpected(std::move(patch).error());
    return value;
  });

  register_id_requests(table, kPlain);
  register_body_requests(table, kWithBody);

  // This command and the ones after it are bound by hand because they answer data, an id or
  // records, while the table rows above answer null.
  table.bind_async("emoji_create", [](Invocation& call) -> Task<CommandResult> {
    std::string path = "/emojis";
    auto body = admin_request::body(emoji_create_body(call));
    co_return co_await create(call, std::move(path), std::move(body));
  });
  table.bind_async("moderation_log", [](Invocation& call) -> Task<CommandResult> {
    std::string path = "/moderation-log";
    // Left empty so that the GET goes out without a body; bots_list does the same.
    std::optional<api::JsonBody> body;
    co_return co_await read_request<std::vector<ModerationEntry>>(call, Method::Get, std::move(path), std::move(body),
                                                                  serialize_moderation_log);
  });
  table.bind_async("bots_list", [](Invocation& call) -> Task<CommandResult> {
    std::string path = "/bots";
    std::optional<api::JsonBody> body;
    co_return co_await read_request<std::vector<Bot>>(call, Method::Get, std::move(path), std::move(body),
                                                      serialize_bots);
  });
  // The token goes to the front end in the answer and nowhere else: it is
  // neither logged nor kept.
  table.bind_async("bots_create", [](Invocation& call) -> Task<CommandResult> {
    std::string path = "/bots";
    // The argument name doubles as the JSON member, so the body is {"username":...}.
    auto body = admin_request::body(text_body(call, "username"));
    // Uses read_request rather than create, which would keep only the id and lose the token.
    co_return co_await read_request<CreatedBot>(call, Method::Post, std::move(path), std::move(body),
                                                serialize_created_bot);
  });
}

}  // namespace orvanta::client::admin_request
